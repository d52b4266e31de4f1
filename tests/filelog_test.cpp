// File log and cache folder. The log is made once per process, so each case
// runs its scenario in a fresh child process (a gtest death-test child that
// exits 0) and the parent reads the file it left.
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "bridge/RKFileLog.h"
#include "tests/support/TestSupport.h"
#include "tonelink.h"

namespace {

std::filesystem::path logPath() { return RKFileLog::logFile().getFullPathName().toStdString(); }
std::filesystem::path oldLogPath() { return RKFileLog::oldLogFile().getFullPathName().toStdString(); }

// Consumes up to max digits and succeeds if at least min were there. The cursor moves even on
// failure, so callers give up at the first false instead of trying another pattern.
bool digits(const std::string& s, std::size_t& at, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])) && n < max) ++at, ++n;
  return n >= min;
}

// Moves the cursor only on a full match, so alternatives such as "am" and "pm" can be tried in
// turn at the same place.
bool literal(const std::string& s, std::size_t& at, const std::string& text) {
  if (s.compare(at, text.size(), text) != 0) return false;
  at += text.size();
  return true;
}

// "12 Dec 2026 10:16:25pm": day, short month, year, 12-hour clock with seconds.
bool stamp(const std::string& s, std::size_t& at) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!digits(s, at, 1, 2) || !literal(s, at, " ")) return false;
  bool month = false;
  // Once a month has matched, the short circuit stops later names from being tried against the
  // text after it.
  for (const char* m : months) month = month || literal(s, at, m);
  return month && literal(s, at, " ") && digits(s, at, 4, 4) && literal(s, at, " ") && digits(s, at, 1, 2) &&
         literal(s, at, ":") && digits(s, at, 2, 2) && literal(s, at, ":") && digits(s, at, 2, 2) &&
         (literal(s, at, "am") || literal(s, at, "pm"));
}

// ok stays false until the whole text has been consumed. On failure, error says what broke and
// messages keeps the entries read before it.
struct ParsedLog {
  bool ok = false;
  std::string error;
  std::vector<std::string> messages;
};

// Reads the header block, then entries "<stamp>     Mask:DBGL_INFO:\n<message>\n\n\r\n".
ParsedLog parseLog(const std::string& text) {
  ParsedLog log;
  std::size_t at = 0;
  // The header is accepted only here, at the start. A second one further down would fail as a bad
  // entry start, which is how the tests notice a header written twice.
  if (!literal(text, at, "\r\n" + std::string(58, '*') + "\r\nravik log\r\nLog started: ") || !stamp(text, at) ||
      !literal(text, at, "\r\n\r\n")) {
    log.error = "bad header";
    return log;
  }
  while (at < text.size()) {
    if (!stamp(text, at) || !literal(text, at, "     Mask:DBGL_INFO:\n")) {
      log.error = "bad entry start at " + std::to_string(at);
      return log;
    }
    // The first terminator found ends the message, so a logged text must not contain that sequence
    // itself. An empty message puts the terminator right at the cursor and yields an empty string.
    const std::size_t end = text.find("\n\n\r\n", at);
    if (end == std::string::npos) {
      log.error = "unterminated entry";
      return log;
    }
    log.messages.push_back(text.substr(at, end - at));
    // Skips the four terminator characters, leaving the cursor on the next stamp or at the end of
    // the text.
    at = end + 4;
  }
  log.ok = true;
  return log;
}

}  // namespace

TEST(CacheFolder, IsMadeWhenMissingAndReturnedUnchangedWhenPresent) {
  const juce::String first = getCacheDicPath();
  EXPECT_TRUE(juce::File(first).isDirectory());
  EXPECT_FALSE(first.endsWithChar('/'));
  EXPECT_TRUE(first.endsWith("RKCache"));
#if !defined(_WIN32) && !defined(__APPLE__)
  // XDG_CACHE_HOME must be set before this test runs, since building a std::string from a null
  // getenv result is undefined.
  const std::string expected = std::string(std::getenv("XDG_CACHE_HOME")) + "/tonelink/RKCache";
  EXPECT_EQ(first.toStdString(), expected);
#endif
  EXPECT_EQ(getCacheDicPath(), first);
}

TEST(FileLog, NewRunDeletesTheOldFileWritesTheHeaderAndExactEntries) {
  const auto path = logPath();
  // An ofstream does not create missing folders, so the leftovers below could not be planted
  // without this.
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path) << "left over from an earlier run\n"; }
  { std::ofstream(oldLogPath()) << "left over from an earlier run\n"; }
  // The statement runs in the child only. The parent sticks to the static path functions and never
  // calls instance(), so each child starts without a log object.
  EXPECT_EXIT(
      {
        RKFileLog::instance()->Log("", RKFileLog::DBGL_INFO);
        RKFileLog::instance()->Log("two\nlines", RKFileLog::DBGL_INFO);
        RKFileLog::instance()->Log(juce::String::fromUTF8("caf\xc3\xa9 \xe2\x9c\x93"), 0x01);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  const std::string text = tonelink::test::readText(path);
  const ParsedLog log = parseLog(text);
  ASSERT_TRUE(log.ok) << log.error << "\n" << text;
  // The third entry was logged with a raw 0x01, yet parseLog accepts only the DBGL_INFO label, so
  // both must print alike. The accented text must survive as the same UTF-8 bytes.
  EXPECT_EQ(log.messages, (std::vector<std::string>{"", "two\nlines", "caf\xc3\xa9 \xe2\x9c\x93"}));
  EXPECT_FALSE(std::filesystem::exists(oldLogPath()));
}

// Writes far more than the cap, then checks that the current and previous files are each within
// maxBytes and together hold an unbroken run ending at the newest entry.
TEST(FileLog, StaysBoundedWhileRunningAndEndsWithTheNewestEntry) {
  const auto path = logPath();
  constexpr int kEntries = 2000;  // about 2 MB, sixteen times the cap
  EXPECT_EXIT(
      {
        for (int i = 0; i < kEntries; ++i)
          RKFileLog::instance()->Log("entry " + juce::String(i) + " " + juce::String::repeatedString("x", 1000),
                                     RKFileLog::DBGL_INFO);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  // Skips the six characters of "entry ", and stoi stops at the next space, so "entry 1999 xxx"
  // gives 1999.
  const auto number = [](const std::string& m) { return std::stoi(m.substr(6)); };
  const ParsedLog log = parseLog(tonelink::test::readText(path));
  ASSERT_TRUE(log.ok) << log.error;
  ASSERT_FALSE(log.messages.empty());
  EXPECT_LE(std::filesystem::file_size(path), static_cast<uintmax_t>(RKFileLog::maxBytes));
  EXPECT_EQ(number(log.messages.back()), kEntries - 1);
  for (std::size_t i = 1; i < log.messages.size(); ++i) EXPECT_EQ(number(log.messages[i]), number(log.messages[i - 1]) + 1);
  // The previous part holds whole entries up to the one before the current file's first.
  const ParsedLog old = parseLog(tonelink::test::readText(oldLogPath()));
  ASSERT_TRUE(old.ok) << old.error;
  ASSERT_FALSE(old.messages.empty());
  EXPECT_LE(std::filesystem::file_size(oldLogPath()), static_cast<uintmax_t>(RKFileLog::maxBytes));
  // No entry may be lost at the switch between files: if the current one starts at 1900, the old
  // one must end at 1899.
  EXPECT_EQ(number(old.messages.back()) + 1, number(log.messages.front()));
}

TEST(FileLog, RacingThreadsMakeOneInstanceAndEntriesNeverInterleave) {
  const auto path = logPath();
  EXPECT_EXIT(
      {
        std::vector<std::thread> threads;
        std::vector<RKFileLog*> seen(8, nullptr);
        for (std::size_t t = 0; t < seen.size(); ++t)
          threads.emplace_back([&seen, t] {
            // Every thread writes only its own slot of a vector sized beforehand, so no lock is
            // needed, and the slots are read after all joins. Exit code 3 reports differing
            // instances.
            seen[t] = RKFileLog::instance();
            for (int i = 0; i < 25; ++i)
              seen[t]->Log("thread " + juce::String(static_cast<int>(t)) + " entry " + juce::String(i), RKFileLog::DBGL_INFO);
          });
        for (auto& th : threads) th.join();
        for (RKFileLog* p : seen)
          if (p != seen[0] || p != RKFileLog::loginst.load()) std::exit(3);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  const ParsedLog log = parseLog(tonelink::test::readText(path));
  ASSERT_TRUE(log.ok) << log.error;  // one header, then whole entries only
  // Eight threads times 25 entries, all of which must still be in the current file.
  ASSERT_EQ(log.messages.size(), 200u);
  std::vector<int> next(8, 0);
  for (const std::string& m : log.messages) {  // each thread's entries in its own order
    // "thread " is seven characters long, so index 7 holds the thread number. This works for
    // single-digit numbers only.
    const int t = m[7] - '0';
    ASSERT_TRUE(t >= 0 && t < 8) << m;
    // Comparing the whole message with that thread's next expected number catches mixed text, lost
    // entries and reordering within a thread.
    EXPECT_EQ(m, "thread " + std::to_string(t) + " entry " + std::to_string(next[static_cast<std::size_t>(t)]++));
  }
}

TEST(FileLog, InitDartApiDLWritesItsEntry) {
  const auto path = logPath();
  EXPECT_EXIT(
      {
        (void)InitDartApiDL(nullptr);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  // The leading newline ends the mask line and the trailing sequence is the entry terminator, so
  // the message must match in full, not just as part of a longer one.
  EXPECT_NE(tonelink::test::readText(path).find("\nInit dart API DL\n\n\r\n"), std::string::npos);
}
