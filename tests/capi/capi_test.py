"""The C interface from Python through ctypes: sales on a simulated line,
step by step and in one call, the failures a host sees, and two lines driven
from two threads at once.

    python3 capi_test.py path/to/libdartline.so [path/to/dartline path/to/socat]

With the dartline command and socat, a sale also runs over a serial line: a
socat-linked pair of pseudo-terminals with `dartline sim` on the far end.
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

LIBRARY = None
CLI = SOCAT = None

DL_OK, DL_ERR_ARGUMENT, DL_ERR_RANGE, DL_ERR_NO_ANSWER, DL_ERR_BUSY = 0, 1, 2, 4, 7
HOST_IDLE, HOST_FILLING = 0xC0, 0xD8
PUMP_FILLING = 4
DL_PRESET_AMOUNT, DL_SALE_COMPLETED = 2, 1


def load(path):
    lib = ctypes.CDLL(path)
    handle = ctypes.c_void_p
    i32, f64 = ctypes.c_int32, ctypes.c_double
    signatures = {
        "dl_version": ([], ctypes.c_char_p),
        "dl_last_error": ([handle], ctypes.c_char_p),
        "dl_line_open_simulated": ([i32, i32, i32, ctypes.POINTER(handle)], i32),
        "dl_line_open_serial": ([ctypes.c_char_p, ctypes.c_uint32, i32, i32, ctypes.POINTER(handle)],
                                i32),
        "dl_line_wait": ([handle, ctypes.c_uint32], i32),
        "dl_line_close": ([handle], i32),
        "dl_driver_open": ([handle, ctypes.c_uint32, ctypes.POINTER(handle)], i32),
        "dl_driver_close": ([handle], i32),
        "dl_poll_status": ([handle, i32, ctypes.POINTER(i32), ctypes.POINTER(i32)], i32),
        "dl_set_prices": ([handle, i32, ctypes.POINTER(f64), i32], i32),
        "dl_preset_amount": ([handle, i32, i32, f64], i32),
        "dl_authorize": ([handle, i32, i32], i32),
        "dl_read_filling_and_unlock": ([handle, i32, ctypes.POINTER(f64), ctypes.POINTER(f64)], i32),
        "dl_read_totals": ([handle, i32, i32, ctypes.POINTER(f64), ctypes.POINTER(f64)], i32),
        "dl_sale": ([handle, i32, i32, i32, ctypes.POINTER(f64), i32, f64, ctypes.POINTER(i32),
                     ctypes.POINTER(f64), ctypes.POINTER(f64)], i32),
    }
    for name, (args, result) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = args
        function.restype = result
    return lib


class Pump:
    """One simulated line with its driver, as a Python host would wrap it."""

    def __init__(self, lib, pumps=1, nozzles=1, customer_nozzle=1):
        self.lib = lib
        self.line = ctypes.c_void_p()
        self.driver = ctypes.c_void_p()
        self.check(lib.dl_line_open_simulated(pumps, nozzles, customer_nozzle,
                                              ctypes.byref(self.line)), None)
        self.check(lib.dl_driver_open(self.line, 0, ctypes.byref(self.driver)), None)

    def close(self):
        self.check(self.lib.dl_driver_close(self.driver), self.driver)
        self.check(self.lib.dl_line_close(self.line), self.line)

    def check(self, status, handle):
        if status != DL_OK:
            raise AssertionError("status %d: %s" % (
                status, self.lib.dl_last_error(handle).decode("utf-8")))

    def poll(self, pump=1):
        code, state = ctypes.c_int32(), ctypes.c_int32()
        status = self.lib.dl_poll_status(self.driver, pump, ctypes.byref(code), ctypes.byref(state))
        return status, code.value, state.value

    def sale(self, prices, nozzle, amount):
        """Prices, an amount preset, authorize, follow, read out; returns
        (volume, amount, states the pump reported, totals of the nozzle)."""
        lib, d = self.lib, self.driver
        array = (ctypes.c_double * len(prices))(*prices)
        self.check(lib.dl_set_prices(d, 1, array, len(prices)), d)
        self.check(lib.dl_preset_amount(d, 1, nozzle, amount), d)
        self.check(lib.dl_authorize(d, 1, nozzle), d)
        states, started = set(), False
        for _ in range(2000):
            status, code, state = self.poll()
            self.check(status, d)
            states.add(state)
            started = started or (code & 0xF8) == HOST_FILLING
            if started and code == HOST_IDLE:
                break
            self.check(lib.dl_line_wait(self.line, 50), self.line)
        volume, money, total = ctypes.c_double(), ctypes.c_double(), ctypes.c_double()
        self.check(lib.dl_read_filling_and_unlock(d, 1, ctypes.byref(volume), ctypes.byref(money)), d)
        self.check(lib.dl_read_totals(d, 1, nozzle, ctypes.byref(total), None), d)
        return volume.value, money.value, states, total.value


class CInterfaceTest(unittest.TestCase):
    def test_version(self):
        self.assertRegex(LIBRARY.dl_version().decode(), r"^\d+\.\d+")

    def test_sale_by_amount(self):
        pump = Pump(LIBRARY, nozzles=2, customer_nozzle=1)
        try:
            volume, amount, states, total = pump.sale([1.25, 1.80], 1, 5.00)
        finally:
            pump.close()
        self.assertEqual((volume, amount), (4.00, 5.00))
        self.assertIn(PUMP_FILLING, states)
        self.assertEqual(total, 4.00)

    def test_whole_sale_in_one_call(self):
        pump = Pump(LIBRARY, nozzles=2, customer_nozzle=2)
        try:
            prices = (ctypes.c_double * 2)(1.60, 1.90)
            outcome, volume, amount = ctypes.c_int32(), ctypes.c_double(), ctypes.c_double()
            status = LIBRARY.dl_sale(pump.driver, 1, 2, 2, prices, DL_PRESET_AMOUNT, 9.50,
                                     ctypes.byref(outcome), ctypes.byref(volume), ctypes.byref(amount))
            message = LIBRARY.dl_last_error(pump.driver).decode("utf-8")
        finally:
            pump.close()
        self.assertEqual(status, DL_OK, message)
        self.assertEqual(outcome.value, DL_SALE_COMPLETED)
        self.assertEqual((volume.value, amount.value), (5.00, 9.50))

    def test_failures_carry_a_status_and_a_message(self):
        pump = Pump(LIBRARY, pumps=1)
        try:
            status, code, _ = pump.poll(pump=7)
            self.assertEqual(status, DL_ERR_NO_ANSWER)
            self.assertEqual(code, 0)
            self.assertIn("pump 7", LIBRARY.dl_last_error(pump.driver).decode("utf-8"))
            self.assertEqual(LIBRARY.dl_line_close(pump.line), DL_ERR_BUSY)
            self.assertEqual(pump.poll(pump=0)[0], DL_ERR_RANGE)
        finally:
            pump.close()
        line = ctypes.c_void_p()
        self.assertEqual(LIBRARY.dl_line_open_simulated(1, 1, 2, ctypes.byref(line)), DL_ERR_RANGE)
        self.assertFalse(line.value)
        self.assertTrue(LIBRARY.dl_last_error(None))

    def test_two_lines_on_two_threads(self):
        # ctypes lets go of the interpreter lock during each call, so the two
        # sales run in the library at the same time.
        results, errors = {}, []

        def run(name, amount):
            try:
                pump = Pump(LIBRARY)
                try:
                    results[name] = pump.sale([2.00], 1, amount)[:2]
                finally:
                    pump.close()
            except Exception as error:  # reported below, on the main thread
                errors.append(error)

        threads = [threading.Thread(target=run, args=(n, a)) for n, a in (("a", 3.00), ("b", 4.50))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        self.assertFalse(errors, errors)
        self.assertEqual(results, {"a": (1.50, 3.00), "b": (2.25, 4.50)})


class SerialLineTest(unittest.TestCase):
    """The same library on a serial device: dartline sim answers on the other
    end of a pseudo-terminal pair, at the wire's pace."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="dartline-capi-")
        self.processes = []

    def tearDown(self):
        for p in reversed(self.processes):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, *args):
        log = open(os.path.join(self.work, "%d.log" % len(self.processes)), "w")
        self.processes.append(subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT))

    def test_sale_over_a_pseudo_terminal(self):
        host, pumps = os.path.join(self.work, "A"), os.path.join(self.work, "B")
        self.start(SOCAT, "pty,raw,echo=0,link=" + host, "pty,raw,echo=0,link=" + pumps)
        deadline = time.monotonic() + 10
        while not (os.path.exists(host) and os.path.exists(pumps)):
            self.assertLess(time.monotonic(), deadline, "socat made no terminals")
            time.sleep(0.02)
        self.start(CLI, "sim", "--port", pumps, "--paced", "--flow-rate", "10",
                   "--lift-after", "100", "--hang-up-after", "100", "--duration", "120")
        # A frame sent before the simulator reads the terminal goes unanswered.
        sim_log = os.path.join(self.work, "1.log")
        deadline = time.monotonic() + 10
        while "ready" not in open(sim_log).read():
            self.assertLess(time.monotonic(), deadline, "the simulator did not start")
            time.sleep(0.02)

        line, driver = ctypes.c_void_p(), ctypes.c_void_p()
        status = LIBRARY.dl_line_open_serial(host.encode(), 9600, 1, 1, ctypes.byref(line))
        self.assertEqual(status, DL_OK, LIBRARY.dl_last_error(None))
        try:
            self.assertEqual(LIBRARY.dl_driver_open(line, 0, ctypes.byref(driver)), DL_OK)
            price = (ctypes.c_double * 1)(2.00)
            outcome, volume, amount = ctypes.c_int32(), ctypes.c_double(), ctypes.c_double()
            status = LIBRARY.dl_sale(driver, 1, 1, 1, price, 1, 1.00, ctypes.byref(outcome),
                                     ctypes.byref(volume), ctypes.byref(amount))
            message = LIBRARY.dl_last_error(driver).decode("utf-8")
            LIBRARY.dl_driver_close(driver)
        finally:
            LIBRARY.dl_line_close(line)
        self.assertEqual(status, DL_OK, message)
        self.assertEqual(outcome.value, DL_SALE_COMPLETED)
        self.assertEqual((volume.value, amount.value), (1.00, 2.00))


if __name__ == "__main__":
    LIBRARY = load(sys.argv.pop(1))
    if len(sys.argv) >= 3:
        CLI, SOCAT = sys.argv.pop(1), sys.argv.pop(1)
    else:
        del SerialLineTest  # no command or socat given: the embedded line only
    unittest.main()
