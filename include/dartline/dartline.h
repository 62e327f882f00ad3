/* dartline C interface: the driver for hosts in any language.
 *
 * THREADS: a line handle, and the driver bound to it, is used by one thread at
 * a time. Different lines may run on different threads at once. dl_version
 * may be called from any thread at any time.
 *
 * CALLING CONVENTION: every function is DL_CALL: __stdcall on 32-bit Windows,
 * with the plain names below (no leading underscore, no @N: the DLL exports
 * them through its .def file); the platform's C convention everywhere else
 * (x86-64 Windows and Linux have one convention only).
 *
 * TYPES: fixed-width integers, doubles and NUL-terminated UTF-8 strings only;
 * no structures. Handles are opaque pointers.
 *
 * ERRORS: every call but dl_version and dl_last_error returns a dl_status:
 * DL_OK or one of the DL_ERR_ codes below. No exception ever leaves the
 * library. After a failure, dl_last_error(handle) gives its message.
 *
 * FIGURES: volumes, amounts and prices are doubles in whole units (litres,
 * money, money per litre) and travel with two decimals.
 *
 * A sale on a simulated line:
 *
 *   dl_line* line; dl_driver* driver;
 *   double price = 1.65, volume, amount;
 *   dl_line_open_simulated(1, 1, 1, &line);
 *   dl_driver_open(line, 0, &driver);
 *   if (dl_sale(driver, 1, 1, 1, &price, DL_PRESET_AMOUNT, 10.00, NULL, &volume,
 *               &amount) != DL_OK)
 *     fprintf(stderr, "%s\n", dl_last_error(driver));
 *   dl_driver_close(driver);
 *   dl_line_close(line);
 *
 * or step by step: dl_set_prices, dl_preset_volume, dl_authorize,
 * dl_poll_status until the pump is idle again, dl_read_filling_and_unlock.
 */
#ifndef DARTLINE_DARTLINE_H
#define DARTLINE_DARTLINE_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define DL_CALL __stdcall
#else
#define DL_CALL
#endif

/* On 32-bit Windows the .def file alone exports the functions: dllexport
 * would add the decorated names as well. */
#if defined(_WIN32)
#if defined(DARTLINE_BUILDING) || defined(DARTLINE_STATIC)
#define DL_API
#else
#define DL_API __declspec(dllimport)
#endif
#elif defined(DARTLINE_BUILDING)
#define DL_API __attribute__((visibility("default")))
#else
#define DL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t dl_status;

#define DL_OK 0
/* A null handle or pointer, a text that is not UTF-8, a count or option the
 * call does not take. */
#define DL_ERR_ARGUMENT 1
/* A pump, nozzle, counter, figure or price outside what the wire carries. */
#define DL_ERR_RANGE 2
/* The line failed: a damaged or rejected reply, the device failed. */
#define DL_ERR_LINE 3
/* The pump did not answer. */
#define DL_ERR_NO_ANSWER 4
/* The pump answered but did not take the command. */
#define DL_ERR_REFUSED 5
/* The serial device cannot be opened or does not take the settings. */
#define DL_ERR_DEVICE 6
/* The line already has a driver, or still has one when it is closed. */
#define DL_ERR_BUSY 7
/* Out of memory. */
#define DL_ERR_MEMORY 8
/* A failure inside the library that none of the above names. */
#define DL_ERR_INTERNAL 9
/* A whole sale ended without a confirmed filling (see dl_sale). */
#define DL_ERR_SALE 10

typedef struct dl_line dl_line;
typedef struct dl_driver dl_driver;

/* "2.50": the library's version. A static string. */
DL_API const char* DL_CALL dl_version(void);

/* The message of the last failure on a handle (a dl_line* or a dl_driver*),
 * UTF-8, "" when its last call succeeded. NULL: the last failure of a call
 * that made no handle (an open), on the calling thread. The text stays valid
 * until the next call on the same handle (or thread). */
DL_API const char* DL_CALL dl_last_error(const void* handle);

/* ---- lines ---------------------------------------------------------------- */

#define DL_PARITY_NONE 0
#define DL_PARITY_ODD 1
#define DL_PARITY_EVEN 2

/* Opens a serial device ("/dev/ttyUSB0", "COM3") with its character format:
 * 8 data bits, `parity`, `stop_bits` 1 or 2, at `baud`. DART pumps speak
 * 9600 baud, odd parity, 1 stop bit. */
DL_API dl_status DL_CALL dl_line_open_serial(const char* device, uint32_t baud, int32_t parity,
                                             int32_t stop_bits, dl_line** line);

/* Opens a simulated line for tests: pumps 1..`pumps` (1..32), each with
 * `nozzles` nozzles (1..6), 9600 8O1, on a virtual clock (the driver's
 * pauses and dl_line_wait move it on at once). With
 * `customer_nozzle` 1..nozzles a simulated customer at every pump lifts that
 * nozzle soon after each authorization and hangs it up when the filling
 * ends; 0: no customers. */
DL_API dl_status DL_CALL dl_line_open_simulated(int32_t pumps, int32_t nozzles,
                                                int32_t customer_nozzle, dl_line** line);

/* How often the line sends a frame again when no good reply came (0..10;
 * 2 after an open). */
DL_API dl_status DL_CALL dl_line_set_retries(dl_line* line, int32_t retries);

/* Lets time pass: a pause on a serial line; on a simulated line its clock
 * moves on at once. */
DL_API dl_status DL_CALL dl_line_wait(dl_line* line, uint32_t milliseconds);

/* Closes the line and frees the handle. DL_ERR_BUSY (and nothing closed)
 * while a driver is bound to it. NULL is DL_OK. */
DL_API dl_status DL_CALL dl_line_close(dl_line* line);

/* ---- the driver ----------------------------------------------------------- */

/* Binds a driver to the line and sets the line up. `options`: the driver's
 * option byte (0 for the defaults). One driver per line. A new driver
 * sends each pump a status request before its first command, so that a
 * pump that took the last block of the driver before (a host restarted)
 * does not take that command for a repeat and ignore it. */
DL_API dl_status DL_CALL dl_driver_open(dl_line* line, uint32_t options, dl_driver** driver);

/* Frees the driver; its line may then be closed or get another driver. NULL
 * is DL_OK. */
DL_API dl_status DL_CALL dl_driver_close(dl_driver* driver);

/* Pumps are numbered 1..32 on their line, nozzles 1..6. */

/* The host status codes (class + nozzle number). */
#define DL_HOST_UNKNOWN 0x00
#define DL_HOST_IDLE 0xC0
#define DL_HOST_FILLING 0xD8
#define DL_HOST_NOZZLE_LIFTED 0xE0
#define DL_HOST_AUTHORIZED 0xE8

/* The pump's own states, as it reports them. */
#define DL_PUMP_NO_REPORT (-1) /* this poll's reply carried no state */
#define DL_PUMP_NOT_PROGRAMMED 0
#define DL_PUMP_RESET 1
#define DL_PUMP_AUTHORIZED 2
#define DL_PUMP_FILLING 4
#define DL_PUMP_FILLING_COMPLETED 5
#define DL_PUMP_MAX_REACHED 6
#define DL_PUMP_SWITCHED_OFF 7

/* One status poll. `host_code`: the host status code (DL_HOST_ + nozzle);
 * `pump_state`: the state the pump last reported (DL_PUMP_), or
 * DL_PUMP_NO_REPORT while it has reported none. A pump reports on change,
 * and every third poll asks it afresh. Either pointer may be NULL. */
DL_API dl_status DL_CALL dl_poll_status(dl_driver* driver, int32_t pump, int32_t* host_code,
                                        int32_t* pump_state);

/* The pump state record (16 bytes; bytes 0 and 14 written: the host code and
 * its low three bits) after a poll; `nozzles`: how many the pump has. */
DL_API dl_status DL_CALL dl_pump_state(dl_driver* driver, int32_t pump, int32_t nozzles,
                                       uint8_t record[16]);

/* The unit prices of all nozzles 1..`count` (count 1..6, the pump's number
 * of nozzles), in one update, between sales. Every price must lie within
 * 0.01 .. 9999.99: nothing is sent otherwise. DL_OK once the pump reports a
 * state other than "not programmed". */
DL_API dl_status DL_CALL dl_set_prices(dl_driver* driver, int32_t pump, const double* prices,
                                       int32_t count);

/* Presets for the next filling on `nozzle` (0: every nozzle), 0 .. 999999.99. */
DL_API dl_status DL_CALL dl_preset_volume(dl_driver* driver, int32_t pump, int32_t nozzle,
                                          double volume);
DL_API dl_status DL_CALL dl_preset_amount(dl_driver* driver, int32_t pump, int32_t nozzle,
                                          double amount);

/* Authorizes the pump for `nozzle` (0: any). */
DL_API dl_status DL_CALL dl_authorize(dl_driver* driver, int32_t pump, int32_t nozzle);

/* Stops the pump (ends or suspends a filling). */
DL_API dl_status DL_CALL dl_stop(dl_driver* driver, int32_t pump);

/* The present or last filling. */
DL_API dl_status DL_CALL dl_read_filling(dl_driver* driver, int32_t pump, double* volume,
                                         double* amount);

/* The last filling, then the nozzles released: how a host ends a sale. */
DL_API dl_status DL_CALL dl_read_filling_and_unlock(dl_driver* driver, int32_t pump, double* volume,
                                                    double* amount);

/* A totalizer. `counter`: 1..8 the volume of nozzle 1..8, 9 all nozzles;
 * 0x11..0x18 the amount counters, 0x19 all. `total`: the counter's figure;
 * `second`: the counter's second figure (on an amount counter the number of
 * fillings / 100). Either pointer may be NULL. */
DL_API dl_status DL_CALL dl_read_totals(dl_driver* driver, int32_t pump, int32_t counter,
                                        double* total, double* second);

/* ---- a whole sale --------------------------------------------------------- */

#define DL_PRESET_NONE 0   /* the sale is limited to 999.99 */
#define DL_PRESET_VOLUME 1 /* 0.01 .. 999.99 */
#define DL_PRESET_AMOUNT 2 /* up to 999999.99, buying less than 1000.00 */

#define DL_SALE_COMPLETED 1 /* figures read and confirmed */
#define DL_SALE_FAILED 2    /* see dl_last_error */
#define DL_SALE_STOPPED 3
#define DL_SALE_REFUSED 4 /* nothing that changes the pump was sent */

/* One sale on `pump`, blocking until it has ended. The pump must first
 * report idle by itself; then the prices (one per nozzle, `nozzles` of them;
 * NULL: the pump keeps the prices it has), the preset, the authorization of
 * `nozzle`; the filling is followed to its end, read out and checked against
 * the nozzle's volume totalizer and the preset. Any failure after the first
 * command stops the pump, confirms that it stopped and reads out what was
 * dispensed.
 * DL_OK only for a completed sale whose figures held. Otherwise a DL_ERR_
 * code (DL_ERR_SALE when none of the others names it) with the reason in
 * dl_last_error. `outcome` (DL_SALE_), `volume` and `amount` (what was
 * dispensed, 0 when nothing could be read) are written either way; each may
 * be NULL. */
DL_API dl_status DL_CALL dl_sale(dl_driver* driver, int32_t pump, int32_t nozzle, int32_t nozzles,
                                 const double* prices, int32_t preset_kind, double preset,
                                 int32_t* outcome, double* volume, double* amount);

#ifdef __cplusplus
}
#endif

#endif /* DARTLINE_DARTLINE_H */
