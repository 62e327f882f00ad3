/* The C interface from a C program: linked against the shared library only,
 * as a host links it. Exit status 0 when every check holds. */
#include <stdio.h>
#include <string.h>

#include "dartline/dartline.h"

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#define CHECK_STATUS(call, expected)                                                       \
  do {                                                                                     \
    dl_status got_ = (call);                                                               \
    if (got_ != (expected)) {                                                              \
      fprintf(stderr, "%s:%d: %s gave %d, not %d\n", __FILE__, __LINE__, #call, (int)got_, \
              (int)(expected));                                                            \
      ++failures;                                                                          \
    }                                                                                      \
  } while (0)

static int contains(const char* text, const char* part) {
  return text != NULL && strstr(text, part) != NULL;
}

static void test_version(void) {
  CHECK(strcmp(dl_version(), DARTLINE_EXPECTED_VERSION) == 0);
}

/* Failures of calls that make a handle: a status, no handle, a message on
 * the thread. */
static void test_open_failures(void) {
  dl_line* line = (dl_line*)&line; /* must come back NULL */
  CHECK_STATUS(dl_line_open_simulated(0, 1, 0, &line), DL_ERR_RANGE);
  CHECK(line == NULL);
  CHECK(contains(dl_last_error(NULL), "pumps"));
  CHECK_STATUS(dl_line_open_simulated(1, 7, 0, &line), DL_ERR_RANGE);
  CHECK_STATUS(dl_line_open_simulated(1, 2, 3, &line), DL_ERR_RANGE);
  CHECK_STATUS(dl_line_open_simulated(1, 1, 0, NULL), DL_ERR_ARGUMENT);
  CHECK_STATUS(dl_line_open_serial(NULL, 9600, DL_PARITY_ODD, 1, &line), DL_ERR_ARGUMENT);
  CHECK_STATUS(dl_line_open_serial("x", 9600, 7, 1, &line), DL_ERR_ARGUMENT);
  CHECK_STATUS(dl_line_open_serial("x", 9600, DL_PARITY_ODD, 3, &line), DL_ERR_ARGUMENT);
  CHECK_STATUS(dl_line_open_serial("/nonexistent/ttyDART9", 9600, DL_PARITY_ODD, 1, &line),
               DL_ERR_DEVICE);
  CHECK(line == NULL);
  CHECK(contains(dl_last_error(NULL), "/nonexistent/ttyDART9"));
  CHECK_STATUS(dl_driver_open(NULL, 0, NULL), DL_ERR_ARGUMENT);
  CHECK_STATUS(dl_line_close(NULL), DL_OK);
  CHECK_STATUS(dl_driver_close(NULL), DL_OK);
}

/* Polls until the host code leaves `code`'s class or `limit` polls pass;
 * returns the last code and notes whether the pump reported `state`. */
static int poll_while(dl_line* line, dl_driver* driver, int pump, int host_class, int limit,
                      int state, int* seen) {
  int32_t code = 0, reported = 0;
  int i;
  for (i = 0; i < limit; ++i) {
    if (dl_poll_status(driver, pump, &code, &reported) != DL_OK) return -1;
    if (reported == state) *seen = 1;
    if ((code & 0xF8) != host_class && code != DL_HOST_UNKNOWN) break;
    dl_line_wait(line, 50);
  }
  return code;
}

/* A sale as a host runs one: prices for both nozzles, a volume preset on
 * nozzle 2, authorize, follow the filling, read it out, read the totals. */
static void test_sale(void) {
  dl_line* line = NULL;
  dl_driver* driver = NULL;
  const double prices[2] = {1.50, 2.00};
  double volume = -1, amount = -1, total = -1;
  int32_t code = -1, reported = -2;
  int filling_seen = 0, i;

  CHECK_STATUS(dl_line_open_simulated(1, 2, 2, &line), DL_OK);
  CHECK_STATUS(dl_driver_open(line, 0, &driver), DL_OK);
  if (driver == NULL) return;
  CHECK_STATUS(dl_line_close(line), DL_ERR_BUSY);
  CHECK(contains(dl_last_error(line), "driver"));
  {
    dl_driver* second = NULL;
    CHECK_STATUS(dl_driver_open(line, 0, &second), DL_ERR_BUSY);
    CHECK(second == NULL);
  }

  /* A fresh pump is not programmed until it has its prices. */
  for (i = 0; i < 3 && reported != DL_PUMP_NOT_PROGRAMMED; ++i)
    CHECK_STATUS(dl_poll_status(driver, 1, &code, &reported), DL_OK);
  CHECK(reported == DL_PUMP_NOT_PROGRAMMED);
  CHECK(code == DL_HOST_IDLE);

  CHECK_STATUS(dl_set_prices(driver, 1, prices, 2), DL_OK);
  CHECK_STATUS(dl_preset_volume(driver, 1, 2, 1.00), DL_OK);
  CHECK_STATUS(dl_authorize(driver, 1, 2), DL_OK);
  CHECK(strcmp(dl_last_error(driver), "") == 0);

  code = poll_while(line, driver, 1, DL_HOST_AUTHORIZED, 200, DL_PUMP_FILLING, &filling_seen);
  CHECK(code == DL_HOST_FILLING + 2 || code == DL_HOST_NOZZLE_LIFTED + 2);
  code = poll_while(line, driver, 1, code & 0xF8, 400, DL_PUMP_FILLING, &filling_seen);
  CHECK(filling_seen);
  code = poll_while(line, driver, 1, code & 0xF8, 400, -100, &filling_seen);
  CHECK(code == DL_HOST_IDLE);

  CHECK_STATUS(dl_read_filling_and_unlock(driver, 1, &volume, &amount), DL_OK);
  CHECK(volume == 1.00);
  CHECK(amount == 2.00);
  CHECK_STATUS(dl_read_totals(driver, 1, 2, &total, NULL), DL_OK);
  CHECK(total == 1.00);

  CHECK_STATUS(dl_driver_close(driver), DL_OK);
  CHECK_STATUS(dl_line_close(line), DL_OK);
}

/* What a host gets wrong: each is refused with a status and a message on the
 * driver, and nothing reaches the pump that the call did not mean. */
static void test_refusals(void) {
  dl_line* line = NULL;
  dl_driver* driver = NULL;
  const double bad_prices[2] = {1.50, 0.004};
  const double prices[1] = {1.50};
  int32_t code = 0;
  uint8_t record[16];

  CHECK_STATUS(dl_line_open_simulated(1, 2, 0, &line), DL_OK);
  CHECK_STATUS(dl_driver_open(line, 0, &driver), DL_OK);
  if (driver == NULL) return;

  CHECK_STATUS(dl_poll_status(driver, 33, &code, NULL), DL_ERR_RANGE);
  CHECK(contains(dl_last_error(driver), "pump"));
  CHECK_STATUS(dl_set_prices(driver, 1, bad_prices, 2), DL_ERR_RANGE);
  CHECK(contains(dl_last_error(driver), "nozzle 2"));
  CHECK_STATUS(dl_set_prices(driver, 1, prices, 0), DL_ERR_RANGE);
  CHECK_STATUS(dl_set_prices(driver, 1, NULL, 1), DL_ERR_ARGUMENT);
  CHECK_STATUS(dl_preset_volume(driver, 1, 1, 1e6), DL_ERR_RANGE);
  CHECK_STATUS(dl_preset_amount(driver, 1, 1, -1), DL_ERR_RANGE);
  CHECK_STATUS(dl_read_filling(driver, 1, NULL, NULL), DL_ERR_ARGUMENT);
  CHECK_STATUS(dl_pump_state(driver, 1, 2, NULL), DL_ERR_ARGUMENT);

  /* No pump 5 on this line: it does not answer. */
  CHECK_STATUS(dl_poll_status(driver, 5, &code, NULL), DL_ERR_NO_ANSWER);
  CHECK(contains(dl_last_error(driver), "pump 5"));
  CHECK(contains(dl_last_error(driver), "no answer"));
  CHECK(code == DL_HOST_UNKNOWN);

  /* The line recovers: the pump that is there answers, the message clears. */
  CHECK_STATUS(dl_pump_state(driver, 1, 2, record), DL_OK);
  CHECK(record[0] == DL_HOST_IDLE || record[0] == DL_HOST_UNKNOWN);
  CHECK(strcmp(dl_last_error(driver), "") == 0);

  CHECK_STATUS(dl_driver_close(driver), DL_OK);
  CHECK_STATUS(dl_line_close(line), DL_OK);
}

/* The sale engine through one call: a confirmed sale, and the ends a host
 * must be told apart from it. */
static void test_whole_sale(void) {
  dl_line* line = NULL;
  dl_driver* driver = NULL;
  const double prices[2] = {1.50, 2.00};
  double volume = -1, amount = -1;
  int32_t outcome = 0, code = 0, state = 0;

  CHECK_STATUS(dl_line_open_simulated(2, 2, 2, &line), DL_OK);
  CHECK_STATUS(dl_driver_open(line, 0, &driver), DL_OK);
  if (driver == NULL) return;

  CHECK_STATUS(dl_sale(driver, 1, 2, 2, prices, DL_PRESET_VOLUME, 2.00, &outcome, &volume, &amount),
               DL_OK);
  CHECK(outcome == DL_SALE_COMPLETED);
  CHECK(volume == 2.00);
  CHECK(amount == 4.00);
  CHECK(strcmp(dl_last_error(driver), "") == 0);

  /* The pump keeps its prices for the next sale. */
  CHECK_STATUS(dl_sale(driver, 1, 2, 2, NULL, DL_PRESET_AMOUNT, 3.00, &outcome, &volume, &amount),
               DL_OK);
  CHECK(volume == 1.50);
  CHECK(amount == 3.00);

  /* Refused before anything is sent: a preset the readout cannot read. */
  CHECK_STATUS(dl_sale(driver, 2, 2, 2, prices, DL_PRESET_VOLUME, 1500, &outcome, &volume, &amount),
               DL_ERR_RANGE);
  CHECK(outcome == DL_SALE_REFUSED);
  CHECK(contains(dl_last_error(driver), "1000"));

  /* A pump that is not there. */
  CHECK_STATUS(dl_sale(driver, 9, 1, 2, prices, DL_PRESET_NONE, 0, &outcome, NULL, NULL),
               DL_ERR_NO_ANSWER);
  CHECK(outcome == DL_SALE_FAILED);
  CHECK(contains(dl_last_error(driver), "pump 9"));

  CHECK_STATUS(dl_driver_close(driver), DL_OK);
  CHECK_STATUS(dl_line_close(line), DL_OK);

  /* Nobody lifts the nozzle: the sale times out, failed, and the pump is
   * left stopped, not authorized. */
  CHECK_STATUS(dl_line_open_simulated(1, 1, 0, &line), DL_OK);
  CHECK_STATUS(dl_driver_open(line, 0, &driver), DL_OK);
  if (driver == NULL) return;
  CHECK_STATUS(dl_sale(driver, 1, 1, 1, prices, DL_PRESET_VOLUME, 1.00, &outcome, &volume, &amount),
               DL_ERR_SALE);
  CHECK(outcome == DL_SALE_FAILED);
  CHECK(volume == 0 && amount == 0);
  CHECK(contains(dl_last_error(driver), "did not end"));
  CHECK_STATUS(dl_poll_status(driver, 1, &code, &state), DL_OK);
  CHECK(state != DL_PUMP_AUTHORIZED && state != DL_PUMP_FILLING);
  CHECK((code & 0xF8) != DL_HOST_AUTHORIZED);
  CHECK_STATUS(dl_driver_close(driver), DL_OK);
  CHECK_STATUS(dl_line_close(line), DL_OK);
}

/* A host restarted while a pump fills, to stop it: its new driver numbers
 * blocks from 1 again, and a pump that last took a block numbered 1 would
 * acknowledge the stop and go on filling. Whatever number the old driver
 * ended on, the stop must take. */
static void test_stop_after_host_restart(void) {
  const double prices[1] = {1.50};
  int polls;
  for (polls = 10; polls < 58; ++polls) {
    dl_line* line = NULL;
    dl_driver* driver = NULL;
    double before = -1, after = -1, amount = 0;
    int32_t code = 0, state = 0;
    int i;
    if (dl_line_open_simulated(1, 1, 1, &line) != DL_OK) return;
    CHECK_STATUS(dl_driver_open(line, 0, &driver), DL_OK);
    CHECK_STATUS(dl_set_prices(driver, 1, prices, 1), DL_OK);
    CHECK_STATUS(dl_preset_volume(driver, 1, 1, 500.00), DL_OK);
    CHECK_STATUS(dl_authorize(driver, 1, 1), DL_OK);
    for (i = 0; i < polls; ++i) {
      dl_poll_status(driver, 1, &code, &state);
      dl_line_wait(line, 50);
    }
    CHECK_STATUS(dl_driver_close(driver), DL_OK); /* the host goes away */

    CHECK_STATUS(dl_driver_open(line, 0, &driver), DL_OK);
    CHECK_STATUS(dl_stop(driver, 1), DL_OK);
    for (i = 0; i < 6; ++i) {
      dl_poll_status(driver, 1, &code, &state);
      dl_line_wait(line, 100);
    }
    CHECK_STATUS(dl_read_filling(driver, 1, &before, &amount), DL_OK);
    for (i = 0; i < 10; ++i) {
      dl_poll_status(driver, 1, &code, &state);
      dl_line_wait(line, 100);
    }
    CHECK_STATUS(dl_read_filling(driver, 1, &after, &amount), DL_OK);
    if (state == DL_PUMP_FILLING || after != before) {
      fprintf(stderr, "after %d polls: the pump went on filling after the stop (%.2f, then %.2f)\n",
              polls, before, after);
      ++failures;
    }
    CHECK_STATUS(dl_driver_close(driver), DL_OK);
    CHECK_STATUS(dl_line_close(line), DL_OK);
  }
}

int main(void) {
  test_version();
  test_open_failures();
  test_sale();
  test_refusals();
  test_whole_sale();
  test_stop_after_host_restart();
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  puts("C interface: all checks passed");
  return 0;
}
