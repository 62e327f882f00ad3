// A sale through dartline's C++ libraries: the sale engine drives the
// driver over the line service, on the simulated line with a customer.
#include <cstdio>
#include <memory>

#include <dartline/line/line_service.hpp>
#include <dartline/ro30.hpp>
#include <dartline/sale/sale_engine.hpp>
#include <dartline/sim/customer.hpp>
#include <dartline/sim/line.hpp>
#include <dartline/sim/virtual_sleep.hpp>

// Sells on pump 1 of a simulated line and turns the result into the exit code. The service carries
// the driver's traffic to the wire, the reports object links driver and engine, and RunSale takes
// the request to its final record. Exit 0 needs a completed sale with both expected figures.
int main() {
  using namespace dartline;
  sim::SimulatedLine wire;
  sim::AutomaticCustomer customer(wire.AddPump(1));
  wire.AddCustomer(customer);
  sim::VirtualSleep pauses(wire);

  line::LineService service;
  service.Attach(1, wire);
  sale::PumpReports reports(service);
  std::unique_ptr<ROD30> driver(GetRO30(0, 0, &reports));
  driver->SetupChannel(1);

  sale::SaleRequest request;
  // Price, volume and amount are whole hundredths: 1.50 a unit for 3.00 units gives 150 * 300 /
  // 100 = 450, the amount checked at the end.
  request.prices.value[0] = 150;
  request.prices.count = 1;
  request.preset = {sale::PresetKind::Volume, 300};
  sale::SaleEngine engine(*driver, reports, 1, 1);
  sale::RunOptions options;
  options.now = [&wire] { return wire.Now(); };
  const sale::SaleRecord record = sale::RunSale(engine, request, options);

  std::printf("sale: %s, volume %lld, amount %lld %s\n", sale::OutcomeText(record.outcome),
              static_cast<long long>(record.volume), static_cast<long long>(record.amount),
              record.reason.c_str());
  driver.reset();
  service.Detach(1);
  return record.outcome == sale::SaleOutcome::Completed && record.volume == 300 &&
                 record.amount == 450
             ? 0
             : 1;
}
