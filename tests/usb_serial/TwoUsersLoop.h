// Everyday use of one shared USB instrument: two application threads, one per user, each opening
// (at once or one after the other), sending commands and calibration writes, fetching until its
// pending count is 0, through a cable pull now and then, and closing, round after round. What
// each thread sends must reach the instrument as its own user's, and no user may stay stuck.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/ApiClient.h"

namespace qv::test {

struct TTwoUsersLoop {
  ApiClient& Api;
  std::string Name;  // the instrument's enumerated name
  char Command;      // a plain command each user sends
  // Each command the instrument received, with the user it served then.
  std::function<std::vector<std::pair<int, std::string>>()> CommandsByUser;
  // A calibration write of source id (index 0 or 1), 1 when accepted; null: none.
  std::function<int32_t(int index, int32_t id)> Calibrate;
  // Pulls the cable; plugs the instrument in again (null: no pulls).
  std::function<void()> Pull, Replug;
  // Every other round both open at once (a ColdFire instrument refuses a second user until its
  // first block has told that it serves several).
  bool AtOnce = true;

  // Makes the instrument send this source time stamps (null: it sends them unasked). Only an
  // instrument a source has seen measuring is recovered after a loss: before a pull each user
  // reads time stamps until its seconds are no longer 0.
  std::function<void(int32_t id)> Stamps = nullptr;
  // The plain command of the second user (0: Command): each user's own shows whom the instrument
  // served when it came.
  char OtherCommand = 0;

  std::string CommandOf(int index) const {
    return std::string(1, index == 1 && OtherCommand != 0 ? OtherCommand : Command);
  }

  // The instrument's count of Command served as user since mark.
  size_t Served(int user, size_t mark, const std::string& command) {
    const auto all = CommandsByUser();
    size_t n = 0;
    for (size_t i = mark; i < all.size(); ++i) n += all[i].first == user && all[i].second == command;
    return n;
  }

  void Run(int rounds) {
    auto send = Api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
    auto pending = Api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
    auto userId = Api.Get<uint8_t (*)(int32_t)>("Multi_GetUserID");
    const int32_t ids[2] = {Api.CreateMultiSource(), Api.CreateMultiSource()};
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const bool atOnce = AtOnce && round % 2 == 0;
      const bool pull = Pull && round % 3 == 1;
      std::atomic<int> opened{0}, ready{0}, absent{0};
      std::atomic<bool> plugged{false};
      std::string failure[2];
      int users[2] = {0, 0};
      const size_t roundMark = CommandsByUser().size();
      const auto waitFor = [](const std::function<bool()>& done, int ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
      };
      const auto user = [&](int index) {
        const int32_t id = ids[index];
        std::string& failed = failure[index];
        if (!atOnce && index == 1 && !waitFor([&] { return opened.load() >= 1; })) failed = "the first never opened";
        // The second opens right after the first, while the first sends its first commands.
        std::string text;
        if (failed.empty() && Api.Open(id, Name, text) != 1) failed = "open: " + text;
        ++opened;
        if (failed.empty() && !waitFor([&] { return opened.load() == 2; })) failed = "the other never opened";
        char buffer[1024];
        // Sends the command (and a calibration write) until the instrument has it as this
        // user's, fetching until nothing is pending; a command refused or named not sent while
        // a recovery runs is sent again.
        // The user the instrument gave this source, known once its answer to the log-on was read
        // (an opening on a busy machine may return before that).
        int me = 0;
        if (failed.empty() && !waitFor([&] {
              if ((me = userId(id)) != 255) return true;
              Api.GetReport(id, buffer);
              return false;
            }))
          failed = "the user never known";
        users[index] = me;
        const std::string mine = CommandOf(index);
        const auto roundTrip = [&](bool calibrate) {
          const size_t mark = CommandsByUser().size();
          bool calibrated = !calibrate || !Calibrate;
          const bool out = waitFor([&] {
            // The write goes first, once the source knows its instrument (until then it is refused).
            if (!calibrated && !(calibrated = Calibrate(index, id) == 1)) {
              Api.GetReport(id, buffer);
              return false;
            }
            char cmd[1024] = {mine[0]};  // a refusal's text comes back in it
            send(id, cmd, 1);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while ((pending(id) != 0 || Served(me, mark, mine) == 0) && std::chrono::steady_clock::now() < end)
              Api.GetReport(id, buffer);
            return calibrated && pending(id) == 0 && Served(me, mark, mine) != 0;
          }, 30000);
          if (!out) {
            failed = "stuck: pending " + std::to_string(pending(id)) + ", user " + std::to_string(me) + ", last:";
            const auto all = CommandsByUser();
            for (size_t i = all.size() > 12 ? all.size() - 12 : 0; i < all.size(); ++i)
              failed += " " + std::to_string(all[i].first) + ":" + ApiClient::Hex(all[i].second);
            failed += " / " + std::string(buffer);
          }
        };
        if (failed.empty()) roundTrip(true);
        if (pull && failed.empty()) {
          if (Stamps) Stamps(id);
          int stamps = 0;
          unsigned char record[512];
          if (!waitFor([&] {
                if (Api.GetReportStruct(id, record) == 1 && record[0] != 1 && record[2] == 0x15 && record[3] == 0x70)
                  ++stamps;
                return stamps >= 2;
              }))
            failed = "no time stamps";
        }
        ++ready;
        if (pull && failed.empty()) {
          // The application fetches on while the instrument is away, and is told so.
          bool seen = false;
          std::string errors;
          waitFor([&] {
            if (Api.GetReport(id, buffer) != 1 && !seen) {
              seen = std::string(buffer) == "No connection to USB device. Please check connector";
              if (seen)
                ++absent;
              else if (errors.find(buffer) == std::string::npos)
                errors += std::string(buffer) + "; ";
            }
            return plugged.load();
          }, 60000);
          if (!seen) failed = "never told the instrument was away: " + errors;
          if (failed.empty()) roundTrip(false);
        }
        if (failed.empty()) roundTrip(true);
        Api.CloseConnection(id);
      };
      std::thread first(user, 0), second(user, 1);
      if (pull) {
        if (waitFor([&] { return ready.load() == 2; }, 60000)) {
          Pull();
          EXPECT_TRUE(waitFor([&] { return absent.load() == 2; }));
          Replug();
        }
        plugged = true;
      }
      first.join();
      second.join();
      EXPECT_EQ(failure[0], "");
      EXPECT_EQ(failure[1], "");
      // No user's command went out as the other's.
      if (OtherCommand != 0 && users[0] != 0 && users[1] != 0) {
        const auto all = CommandsByUser();
        for (size_t i = roundMark; i < all.size(); ++i)
          for (int index = 0; index < 2; ++index)
            if (all[i].second == CommandOf(index)) {
              EXPECT_EQ(all[i].first, users[index]) << "command " << i << " of user index " << index;
            }
      }
      if (!failure[0].empty() || !failure[1].empty()) return;
    }
  }
};

}  // namespace qv::test
