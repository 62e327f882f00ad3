/* A sale on dartline's simulated line through its C interface. Exit 0 when
 * the sale completed with the figures asked for. */
#include <stdio.h>

#include <dartline/dartline.h>

int main(void) {
  dl_line* line = NULL;
  dl_driver* driver = NULL;
  double price = 2.00, volume = 0, amount = 0;
  int32_t outcome = 0;
  dl_status status;

  if (dl_line_open_simulated(1, 1, 1, &line) != DL_OK ||
      dl_driver_open(line, 0, &driver) != DL_OK) {
    fprintf(stderr, "open: %s\n", dl_last_error(NULL));
    return 1;
  }
  status = dl_sale(driver, 1, 1, 1, &price, DL_PRESET_AMOUNT, 5.00, &outcome, &volume, &amount);
  printf("dartline %s: sale %d, volume %.2f, amount %.2f %s\n", dl_version(), (int)status, volume,
         amount, dl_last_error(driver));
  dl_driver_close(driver);
  dl_line_close(line);
  return status == DL_OK && outcome == DL_SALE_COMPLETED && volume == 2.50 && amount == 5.00 ? 0
                                                                                             : 1;
}
