// Lines: opened on a serial device or on simulated pumps, waited on, closed.
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "handles.hpp"

using dartline::capi::Guarded;
using dartline::capi::NullArgument;
using dartline::capi::ThreadHandle;
namespace line = dartline::line;
namespace sim = dartline::sim;

namespace {

constexpr std::int32_t kMaxPumps = 32;
constexpr std::int32_t kMaxNozzles = 6;  // the driver keeps prices for six
constexpr std::int32_t kMaxRetries = 10;
constexpr std::uint8_t kDefaultRetries = 2;

// Puts the carrier on line 1 with the default retries and hands the line out.
dl_status Finish(std::unique_ptr<dl_line> l, line::Transport& carrier,
                 const line::LineSettings& settings, dl_line** out) {
  // The carrier refers to a transport that the same dl_line owns. Handing the unique_ptr on does
  // not move the dl_line, so the reference holds for as long as the line exists.
  l->carrier.emplace(carrier, settings);
  l->service.Attach(dl_line::kChannel, *l->carrier);
  // Read, changed and written back, so that the service's other options keep their values. The
  // line is released to the host only after this; if a step throws, l still owns the line and
  // destroys it.
  auto options = l->service.Options(dl_line::kChannel);
  options.retries = kDefaultRetries;
  l->service.SetOptions(dl_line::kChannel, options);
  *out = l.release();
  return DL_OK;
}

}  // namespace

extern "C" {

dl_status DL_CALL dl_line_open_serial(const char* device, uint32_t baud, int32_t parity,
                                      int32_t stop_bits, dl_line** out) {
  if (out == nullptr) return NullArgument("line");
  *out = nullptr;
  if (device == nullptr) return NullArgument("device");
  auto& h = ThreadHandle();
  return Guarded(h, [&]() -> dl_status {
    if (*device == '\0') return h.Fail(DL_ERR_ARGUMENT, "device is empty");
    if (baud == 0) return h.Fail(DL_ERR_ARGUMENT, "baud must be above 0");
    // The test relies on the three parity constants being consecutive, with DL_PARITY_ODD in the
    // middle. The mapping below treats whatever is neither NONE nor ODD as Even, which holds only
    // after this check.
    if (parity < DL_PARITY_NONE || parity > DL_PARITY_EVEN)
      return h.Fail(DL_ERR_ARGUMENT, "parity must be DL_PARITY_NONE, _ODD or _EVEN");
    if (stop_bits != 1 && stop_bits != 2)
      return h.Fail(DL_ERR_ARGUMENT, "stop bits must be 1 or 2");
    line::LineSettings settings;
    settings.baud = baud;
    settings.parity = parity == DL_PARITY_NONE  ? line::Parity::None
                      : parity == DL_PARITY_ODD ? line::Parity::Odd
                                                : line::Parity::Even;
    settings.stopBits = static_cast<std::uint8_t>(stop_bits);

    auto l = std::make_unique<dl_line>();
    l->serial = std::make_unique<line::SerialTransport>(device);
    // Opened once here, so that a device that cannot be opened is reported
    // as such rather than as a silent line later.
    const auto status = l->serial->Open(settings);
    // On this return l destroys the line again, and the host's pointer stays null.
    if (!status) return h.Fail(DL_ERR_DEVICE, std::string(device) + ": " + status.detail);
    // Taken in a statement of its own. Inside the call to Finish, std::move(l) could be carried
    // out first and leave l null before it is dereferenced.
    line::Transport& carrier = *l->serial;
    return Finish(std::move(l), carrier, settings, out);
  });
}

dl_status DL_CALL dl_line_open_simulated(int32_t pumps, int32_t nozzles, int32_t customer_nozzle,
                                         dl_line** out) {
  if (out == nullptr) return NullArgument("line");
  *out = nullptr;
  auto& h = ThreadHandle();
  return Guarded(h, [&]() -> dl_status {
    if (pumps < 1 || pumps > kMaxPumps) return h.Fail(DL_ERR_RANGE, "pumps must lie in 1..32");
    if (nozzles < 1 || nozzles > kMaxNozzles)
      return h.Fail(DL_ERR_RANGE, "nozzles must lie in 1..6");
    // 0 asks for pumps without customers; any other value must be a nozzle the pumps have, so with
    // 2 nozzles 0, 1 and 2 are accepted and 3 is not.
    if (customer_nozzle < 0 || customer_nozzle > nozzles)
      return h.Fail(DL_ERR_RANGE, "the customers' nozzle must be 0 or one the pumps have");

    auto l = std::make_unique<dl_line>();
    l->simulated = std::make_unique<sim::SimulatedLine>();
    sim::PumpSettings pumpSettings;
    pumpSettings.nozzles = static_cast<std::uint8_t>(nozzles);
    sim::AutomaticCustomerSettings customer;
    customer.nozzle = static_cast<std::uint8_t>(customer_nozzle);
    // Pumps are numbered from 1, the same numbers the driver calls take. With 4 pumps and customer
    // nozzle 2, pumps 1 to 4 each get a customer of their own at nozzle 2.
    for (std::int32_t p = 1; p <= pumps; ++p) {
      auto& pump = l->simulated->AddPump(static_cast<std::uint8_t>(p), pumpSettings);
      if (customer_nozzle == 0) continue;
      // Each customer is a heap object of its own, so the one given to AddCustomer keeps its
      // address when the vector grows for the next pump.
      l->customers.push_back(std::make_unique<sim::AutomaticCustomer>(pump, customer));
      l->simulated->AddCustomer(*l->customers.back());
    }
    line::Transport& carrier = *l->simulated;
    return Finish(std::move(l), carrier, line::LineSettings{}, out);
  });
}

// Replaces the default of 2 set at opening; 0 is allowed. Failures are kept on the line's handle
// here, since the line exists.
dl_status DL_CALL dl_line_set_retries(dl_line* l, int32_t retries) {
  if (l == nullptr) return NullArgument("line");
  return Guarded(*l, [&]() -> dl_status {
    if (retries < 0 || retries > kMaxRetries)
      return l->Fail(DL_ERR_RANGE, "retries must lie in 0..10");
    auto options = l->service.Options(dl_line::kChannel);
    options.retries = static_cast<std::uint8_t>(retries);
    l->service.SetOptions(dl_line::kChannel, options);
    return DL_OK;
  });
}

// A simulated line has its own clock moved forward, which is what lets its pumps and customers go
// on between calls; a serial line blocks the calling thread for the time given.
dl_status DL_CALL dl_line_wait(dl_line* l, uint32_t milliseconds) {
  if (l == nullptr) return NullArgument("line");
  return Guarded(*l, [&]() -> dl_status {
    const std::chrono::milliseconds pause(milliseconds);
    if (l->simulated) {
      l->simulated->AdvanceBy(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
    return DL_OK;
  });
}

dl_status DL_CALL dl_line_close(dl_line* l) {
  if (l == nullptr) return DL_OK;
  // An open driver holds a pointer to its line and uses it even in dl_driver_close, so the line
  // has to outlive it.
  if (l->driver != nullptr) return l->Fail(DL_ERR_BUSY, "close the line's driver first");
  // The destructor detaches the carrier from the service first. The members then go in reverse
  // order of declaration, so the service is gone before the transport it was using.
  delete l;
  return DL_OK;
}

}  // extern "C"
