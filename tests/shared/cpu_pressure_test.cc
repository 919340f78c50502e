// CpuPressure: the reading of the kernel's processor stall figures that stops the server's
// spinning waits on a contended machine.
#include "shared/cpu_pressure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using kiv::CpuPressure;

TEST(CpuPressure, ParsesTheSomeLinesTotal) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t total;
  };
  const Case cases[] = {
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=12345\nfull avg10=0.00 avg60=0.00 "
       "avg300=0.00 total=0\n",
       true, 12345},
      {"some avg10=1.5 avg60=2 avg300=3 total=0", true, 0},
      {"full avg10=0.00 avg60=0.00 avg300=0.00 total=5\n", false, 0},
      {"some avg10=0.00 avg60=0.00 avg300=0.00\nfull total=5\n", false, 0},
      {"some avg10=0.00 total=\n", false, 0},
      {"some avg10=0.00 total=12x\n", false, 0},
      {"some total=99999999999999999999999\n", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t total = 7;
    EXPECT_EQ(CpuPressure::ParseSomeTotal(c.text, std::string(c.text).size(), &total), c.ok)
        << c.text;
    if (c.ok) EXPECT_EQ(total, c.total) << c.text;
  }
}

// The stall share between two reads decides; the file is read once a period at most, and a
// file that cannot be read leaves the spin as it was.
TEST(CpuPressure, ContendedWhenTasksWaitedForAProcessor) {
  kivtest::TempDir dir;
  const std::string path = dir.File("cpu");
  auto write = [&](std::uint64_t total) {
    std::ofstream(path, std::ios::trunc) << "some avg10=0.00 avg60=0.00 avg300=0.00 total=" << total
                                         << "\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
  };
  CpuPressure p(path);
  const CpuPressure::Clock::time_point t0{};
  const auto period = CpuPressure::kPeriod;
  const std::uint64_t period_us =
      static_cast<std::uint64_t>(std::chrono::microseconds(period).count());
  write(1000);
  EXPECT_FALSE(p.Contended(t0));               // one read: nothing to compare with yet
  write(1000 + period_us / 2);                 // half the period stalled
  EXPECT_FALSE(p.Contended(t0 + period / 2));  // within the period: not read again
  EXPECT_TRUE(p.Contended(t0 + period));
  write(1000 + period_us / 2 + period_us / 100);       // 1 % of the next period
  EXPECT_TRUE(p.Contended(t0 + period + period / 2));  // still the last period's answer
  EXPECT_FALSE(p.Contended(t0 + 2 * period));
  // A total that went backwards (another kernel's file) counts as no stall.
  write(10);
  EXPECT_FALSE(p.Contended(t0 + 3 * period));

  CpuPressure missing(dir.File("none"));
  EXPECT_FALSE(missing.Contended(t0));
  write(1000000000);
  EXPECT_FALSE(missing.Contended(t0 + 10 * period));
}

}  // namespace
