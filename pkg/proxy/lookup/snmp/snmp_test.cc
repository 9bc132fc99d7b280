/*
 * Checks the SNMP polling file in two layers: the parser alone, on literal JSON, and the watcher
 * that reloads a real file under a fake clock. The watcher test drives one sequence, where each
 * step rewrites or removes the file, advances the clock by the 60-second period and waits for the
 * watcher to sleep again before it looks. That order matters: a check made before the wait could
 * still see the tables of the previous poll.
 */
#include "pkg/proxy/lookup/snmp/snmp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace proxy::lookup::snmp {
namespace {

using kit::legacy::tick::FakeClock;

TEST(ParsePollingFileTest, RowsAndMalformedFiles) {
  auto ok = ParsePollingFile(R"({"devices":[
      {"device_id":7,"snmp_comm":"c1","snmp_ip":"10.0.0.7","minimize_snmp":true,"snmp_v3":"{}"},
      {"device_id":7,"snmp_comm":"c2"}],
    "devices_st":[{"device_id":8,"config":"{\"a\":1}"},{"device_id":7,"config":"x"}],
    "ignored":1})");
  ASSERT_TRUE(ok) << ok.error().What();
  // Both "devices" rows have id 7 and the later one replaces the earlier whole. Nothing is merged,
  // so the address, the minimize flag and the v3 text of the first row are gone.
  ASSERT_EQ(ok->values.size(), 1u);
  EXPECT_EQ(ok->values.at(7), (SNMPRow{"c2", "", 7, false, ""}));
  // Id 7 stays in this table although it is also in "devices"; the parser keeps the overlap, and
  // GetDeviceInfo settles it at lookup.
  ASSERT_EQ(ok->values_st.size(), 2u);
  EXPECT_EQ(ok->values_st.at(8), (STRow{8, "{\"a\":1}"}));

  // One wrong type or shape fails the whole file rather than dropping a row. The id
  // 18446744073709551615 is 2^64 - 1, a well-formed number that is refused for its size.
  for (const char* bad : {
           R"({"devices":[{"device_id":"7"}]})",
           R"({"devices":[{"device_id":7.5}]})",
           R"({"devices":[{"device_id":7,"minimize_snmp":"true"}]})",
           R"({"devices":[{"device_id":7,"snmp_comm":5}]})",
           R"({"devices_st":[{"device_id":7,"config":{}}]})",
           R"({"devices":{}})",
           R"({"devices":[1]})",
           R"({"devices":[{"device_id":18446744073709551615}]})",
           R"([])",
           R"({"devices":[)",
       }) {
    EXPECT_FALSE(ParsePollingFile(bad)) << bad;
  }
  // The rows hold communities and credentials: a syntax error names its place only.
  for (const auto& [bad, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"devices":[{"snmp_comm":"c0mmSECRET\x"}]})",
            "json: syntax error at line 1, column 38 (byte 38)"},
           {"{\"devices\":[\n{\"snmp_v3\":\"{\\\"AuthenticationPassphrase\\\":\\\"pwSECRET\x02",
            "json: syntax error at line 2, column 53 (byte 66)"},
       }) {
    auto got = ParsePollingFile(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().What(), want);
  }
}

class SNMPWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs that share the temp directory apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("snmp_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "snmp.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and
  // closed before the clock moves.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  bool Logged(std::string_view msg) {
    for (const auto& l : log_.lines)
      if (l.message == msg) return true;
    return false;
  }

  std::filesystem::path dir_;
  std::string path_;
  util::RecordingLog log_;
};

TEST_F(SNMPWatcherTest, PrecedenceReloadAndMissingFile) {
  Write(R"({"devices":[{"device_id":7,"snmp_comm":"c"}],
            "devices_st":[{"device_id":7,"config":"st7"},{"device_id":8,"config":"st8"}]})");
  FakeClock clock;
  // Declared after the clock, and so destroyed before it and before the fixture's log.
  auto w = NewSNMPWatcher(path_, std::chrono::seconds(60), log_, clock);
  clock.AwaitSleeper();
  EXPECT_TRUE(Logged("Updated SNMP values with 1 device(s), 2 ST devices"));
  // A device in both lists gets its SNMP row only.
  auto [row7, st7] = w->GetDeviceInfo(7);
  ASSERT_TRUE(row7);
  EXPECT_EQ(row7->community, "c");
  EXPECT_FALSE(st7);
  auto [row8, st8] = w->GetDeviceInfo(8);
  EXPECT_FALSE(row8);
  ASSERT_TRUE(st8);
  EXPECT_EQ(st8->config, "st8");
  auto [row9, st9] = w->GetDeviceInfo(9);
  EXPECT_FALSE(row9 || st9);

  // A file that no longer parses keeps both tables.
  Write(R"({"devices":[{"device_id":"7"}]})");
  clock.Advance(std::chrono::seconds(60));
  clock.AwaitSleeper();
  EXPECT_TRUE(w->GetDeviceInfo(7).first);
  EXPECT_TRUE(w->GetDeviceInfo(8).second);

  // Missing for a while, then back: still watched.
  std::filesystem::remove(path_);
  clock.Advance(std::chrono::seconds(60));
  clock.AwaitSleeper();
  EXPECT_TRUE(Logged("Could not stat " + path_));
  Write(R"({"devices":[{"device_id":9,"snmp_comm":"new"}]})");
  clock.Advance(std::chrono::seconds(60));
  clock.AwaitSleeper();
  // An absent row becomes an empty one here, so a failed reload shows as a mismatch instead of
  // reading an empty optional.
  EXPECT_EQ(w->GetDeviceInfo(9).first.value_or(SNMPRow{}).community, "new");
  EXPECT_FALSE(w->GetDeviceInfo(7).first);
}

}  // namespace
}  // namespace proxy::lookup::snmp
