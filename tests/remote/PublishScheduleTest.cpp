// orbelle-publish on a schedule, headless: --start-at waits for its moment
// and --stop-at ends the run at its own, publishing in real time between the
// two to nginx-rtmp on 127.0.0.1; a moment gone by is refused.

#include <gtest/gtest.h>

#include <QDateTime>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/NginxRtmp.h"
#include "support/Process.h"

namespace orbelle::test {
namespace {

std::string timeOfDay(const QDateTime& t) { return t.toString("HH:mm:ss").toStdString(); }

TEST(PublishSchedule, StartsAtItsTimeAndStopsAtItsOwn) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  // Whole seconds ahead, so that "now" is never passed by the parse; near
  // midnight a time of day would be tomorrow's, so the date is given then.
  const QDateTime now = QDateTime::currentDateTime();
  const QDateTime start = now.addSecs(3), stop = now.addSecs(6);
  const bool sameDay = stop.date() == now.date();
  const std::string startAt =
      sameDay ? timeOfDay(start) : start.toString("yyyy-MM-ddTHH:mm:ss").toStdString();
  const std::string stopAt =
      sameDay ? timeOfDay(stop) : stop.toString("yyyy-MM-ddTHH:mm:ss").toStdString();
  const auto began = std::chrono::steady_clock::now();
  const CommandResult run =
      runCommand({ORBELLE_PUBLISH_BIN, "--url", server.url("scheduled"), "--size", "320x240",
                  "--fps", "10", "--audio", "test", "--start-at", startAt, "--stop-at", stopAt});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("published"), std::string::npos) << run.output;
  // It waited for the start: not done before the stop's moment (a lower
  // bound only, which a slow machine cannot break).
  EXPECT_GE(took, std::chrono::seconds(4));
  server.stop();
  EXPECT_GT(std::filesystem::file_size(server.recordingPath("scheduled")), 1000u);
}

TEST(PublishSchedule, MomentsGoneByAndWrongFormsAreRefused) {
  const std::string url = "rtmp://127.0.0.1:9/live/none";
  struct Case {
    std::vector<std::string> options;
    int exitCode;
  };
  for (const Case& c : std::vector<Case>{
           {{"--start-at", "2020-01-01T10:00"}, 2},
           {{"--start-at", "tomorrow"}, 2},
           {{"--stop-at", "25:00"}, 2},
           {{"--stop-at", "20:00", "--seconds", "3"}, 2},
       }) {
    std::vector<std::string> argv{ORBELLE_PUBLISH_BIN, "--url", url};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(runCommand(argv).exitCode, c.exitCode) << c.options.front() << " " << c.options[1];
  }
}

}  // namespace
}  // namespace orbelle::test
