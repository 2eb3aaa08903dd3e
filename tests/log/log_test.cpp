/*
 * Sends lines through the level functions and compares the exact bytes that reach a Writer. A call
 * such as Warnf passes the current level, is laid out by the LineLogger that OutputLogger points
 * at, and arrives as one Write. LogTest swaps in a logger over memory, with a fake clock and a
 * fixed zone so that stamps can be predicted; its derived fixtures go on to a log file or a copied
 * stream. OutputLogger and the level belong to the whole process, so the fixture puts them back
 * after each test. Cases that end the process run in a child of their own.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/exit.h"
#include "core/fmt.h"
#include "log/logfile/logfile.h"
#include "log/os.h"
#include "log/tz.h"

namespace ks::log {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Records every write it receives, one element per write.
class MemoryWriter : public Writer {
 public:
  // Copier threads and the tests' own threads call this while the test reads, hence the lock. One
  // element per call also shows whether an entry came in one piece.
  core::Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.emplace_back(data);
    cv_.notify_all();
    return {data.size(), {}};
  }
  // Returns a copy made under the lock, so the caller can go through it while writers still
  // append.
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // Takes the lock through writes() alone: mu_ is not recursive, so locking it here as well would
  // deadlock.
  std::string all() {
    std::string s;
    for (const std::string& w : writes()) s += w;
    return s;
  }
  // Waits (generously) until n writes have come.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before the first wait, so writes that came earlier count too. False
    // means that 30 seconds passed with fewer than n.
    return cv_.wait_for(lock, 30s, [&] { return writes_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
};

// 2018-05-02 05:03:07 UTC, which is 14:03:07 in the zone nine hours east of UTC.
core::Time TestTime() {
  using namespace std::chrono;
  return sys_days{year{2018} / 5 / 2} + 5h + 3min + 7s;
}

std::string Pid() { return std::to_string(os::Pid()); }

// The whole text matches the ECMAScript expression (gtest's own expressions differ by platform).
MATCHER_P(Matches, expression, "matches " + std::string(expression)) {
  // regex_match wants the whole text, and "." does not match a line end in ECMAScript, so an
  // expression that skips earlier lines needs [\s\S]*.
  return std::regex_match(std::string(arg), std::regex(expression));
}

// The log's output goes to memory at a fixed time and zone; the level and output are put back.
class LogTest : public ::testing::Test {
 protected:
  // POSIX zone strings count hours west of UTC, so -9 means nine hours east: 05:03:07 becomes
  // 14:03:07.
  static void SetUpTestSuite() { testing::SetTimeZone("KST-9"); }

  LogTest() : clock_(TestTime()), scoped_(clock_), logger_(&out_, LineLogger::kDate | LineLogger::kTime) {
    saved_ = OutputLogger.load();
    OutputLogger.store(&logger_);
  }
  ~LogTest() override {
    // Runs before the members are destroyed, so OutputLogger stops pointing at logger_ while that
    // is still alive. SetLevel also changes the installed logger's source-position flag, so coming
    // second it acts on the logger put back.
    OutputLogger.store(saved_);
    SetLevel(kInfo);
  }

  // The order of declaration matters: scoped_ is built from clock_ and logger_ from the address of
  // out_, and members are destroyed in reverse.
  core::FakeClock clock_;
  core::ScopedClock scoped_;
  MemoryWriter out_;
  LineLogger logger_;
  LineLogger* saved_;
};

// The pid depends on the current level, not on the line's own: the same warning carries it at INFO
// and goes without it at WARN.
TEST_F(LogTest, LayoutCarriesThePidFromInfoOn) {
  SetLevel(kInfo);
  Warnf("cannot reach %s", "API");
  SetLevel(kWarn);
  Warnf("cannot reach %s", "API");
  EXPECT_THAT(out_.writes(), ::testing::ElementsAre("2018/05/02 14:03:07 [WARN] pid[" + Pid() + "] cannot reach API\n",
                                                    "2018/05/02 14:03:07 [WARN] cannot reach API\n"));
}

// The date and time are made once per second and follow the clock into the next second and
// across a year.
TEST_F(LogTest, TheStampFollowsTheClockSecondBySecond) {
  SetLevel(kWarn);
  Warn("a");
  // 999 ms after 14:03:07 is still second 07; the one millisecond added next makes it 08.
  clock_.Advance(std::chrono::milliseconds(999));
  Warn("b");
  clock_.Advance(std::chrono::milliseconds(1));
  Warn("c");
  // 365 days on is the same date in 2019, as no 29 February lies between.
  clock_.Advance(std::chrono::hours(24 * 365));
  Warn("d");
  EXPECT_THAT(out_.writes(), ::testing::ElementsAre("2018/05/02 14:03:07 [WARN] a\n", "2018/05/02 14:03:07 [WARN] b\n",
                                                    "2018/05/02 14:03:08 [WARN] c\n", "2019/05/02 14:03:08 [WARN] d\n"));
}

// SOURCE is not a level that CurrentLevel holds: it is stored as DEBUG plus the logger's
// source-position flag, and setting DEBUG itself clears the flag again.
TEST_F(LogTest, SourceLevelAddsTheCallersPositionUntilTheLevelChanges) {
  SetLevel(kSource);
  EXPECT_EQ(CurrentLevel.load(), kDebug);
  // Must stay directly above the Debugf call, since the expected position is this line's number
  // plus one.
  int line = __LINE__ + 1;
  Debugf("x=%d", 1);
  SetLevel(kDebug);
  Debug("y");
  EXPECT_THAT(out_.writes(), ::testing::ElementsAre(
                                 core::Sprintf("2018/05/02 14:03:07 log_test.cpp:%d: [DEBUG] pid[%s] x=1\n", line, Pid()),
                                 "2018/05/02 14:03:07 [DEBUG] pid[" + Pid() + "] y\n"));
}

// Levels run from 0 (DISABLED) to 7 (SOURCE). -3 becomes 0; 12 becomes 7, which shows as DEBUG
// with the source flag; 5 is within the range, stays VERBOSE and drops the flag.
TEST_F(LogTest, SetLevelClamps) {
  SetLevel(-3);
  EXPECT_EQ(CurrentLevel.load(), kDisabled);
  SetLevel(12);
  EXPECT_EQ(CurrentLevel.load(), kDebug);
  EXPECT_TRUE(OutputLogger.load()->flags() & LineLogger::kSourcePos);
  SetLevel(5);
  EXPECT_EQ(CurrentLevel.load(), kVerbose);
  EXPECT_FALSE(OutputLogger.load()->flags() & LineLogger::kSourcePos);
}

// A line appears when its level is no higher than the current one, and from INFO on it carries the
// pid. FATAL gives nothing and VERBOSE the same as INFO because the test writes no line of those
// two levels.
TEST_F(LogTest, ThresholdsByLevel) {
  struct Case {
    LogLevel level;
    std::string want;  // the bodies, P standing for the pid
  } cases[] = {
      {kDisabled, ""},
      {kFatal, ""},
      {kError, "[ERROR] e\n"},
      {kWarn, "[ERROR] e\n[WARN] w\n"},
      {kInfo, "[ERROR] pid[P] e\n[WARN] pid[P] w\n[INFO] pid[P] i\n"},
      {kVerbose, "[ERROR] pid[P] e\n[WARN] pid[P] w\n[INFO] pid[P] i\n"},
      {kDebug, "[ERROR] pid[P] e\n[WARN] pid[P] w\n[INFO] pid[P] i\n[DEBUG] pid[P] d\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level.String());
    MemoryWriter out;
    // With no flags the logger writes neither date nor time, so the output is the bodies alone.
    LineLogger bodies(&out, 0);
    OutputLogger.store(&bodies);
    SetLevel(c.level);
    Write(kError, "e");
    Warn("w");
    Print("i");
    Debug("d");
    std::string want = c.want;
    // Replaces just the P, so "pid[P]" becomes "pid[1234]" for process 1234. A replaced place no
    // longer matches "[P]", which is why searching from the start each time comes to an end.
    for (size_t at; (at = want.find("[P]")) != std::string::npos;) want.replace(at + 1, 1, Pid());
    EXPECT_EQ(out.all(), want);
  }
}

// Warn puts a space between two operands only when neither is a string, so "a", 1, 2, "b", "c"
// gives "a1 2bc"; Warnln puts one between all of them. A text that ends in a line end does not get
// a second one.
TEST_F(LogTest, MessageForms) {
  LineLogger bare(&out_, 0);
  OutputLogger.store(&bare);
  SetLevel(kWarn);
  Warn("a", 1, 2, "b", "c");
  Warnln("a", 1, "b");
  Warnf("%q has %d", "x", 2);
  Warn("ends\n");
  Logger{}.Warnf("via %s", "Logger");
  EXPECT_THAT(out_.writes(), ::testing::ElementsAre("[WARN] a1 2bc\n", "[WARN] a 1 b\n", "[WARN] \"x\" has 2\n",
                                                    "[WARN] ends\n", "[WARN] via Logger\n"));
}

// Counts how often it is formatted. The count lives outside the object, so String() can raise it
// although const, and copies of the object share it.
struct Counted {
  int* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

// At INFO the three debug forms must return before they turn an argument into text. The Print at
// the end shows that the counter does move when a line is written.
TEST_F(LogTest, SuppressedCallsFormatNothing) {
  int calls = 0;
  SetLevel(kInfo);
  Debug(Counted{&calls});
  Debugf("%v", Counted{&calls});
  Debugln(Counted{&calls});
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(out_.writes().empty());
  Print(Counted{&calls});
  EXPECT_EQ(calls, 1);
}

// What the log writer makes of each kind of text, in every line it writes.
struct Shown {
  // What the caller passes, and what must stand after the line's head, without the closing line
  // end.
  std::string message, body;
};
const Shown kShown[] = {
    {"plain text, \"quotes\" and back\\slashes stay", "plain text, \"quotes\" and back\\slashes stay"},
    {"a\nforged\r\nline", "a\\nforged\\r\\nline"},
    {"esc \x1b[31mred\x1b[0m", "esc \\x1b[31mred\\x1b[0m"},
    {std::string("nul \0 bel \a tab \t del \x7f", 23), "nul \\x00 bel \\a tab \\t del \\x7f"},
    {"csi byte \x9b alone", "csi byte \\x9b alone"},
    {"c1 csi \xc2\x9b, nel \xc2\x85", "c1 csi \\u009b, nel \\u0085"},
    {"not utf-8 \xff\xfe \xc3", "not utf-8 \\xff\\xfe \\xc3"},
    {"separators \xe2\x80\xa8 \xe2\x80\xa9", "separators \\u2028 \\u2029"},
    {"printable \xc3\xa9\xe4\xb8\x96 stays", "printable \xc3\xa9\xe4\xb8\x96 stays"},
    {"its own line end\n", "its own line end"},
};
// Texts over the bound: (unit, count): the line is cut at a unit's whole text.
const std::pair<std::string, size_t> kLong[] = {{"a", 1 << 20}, {"\x1b", 3000}, {"\xc3\xa9", 3000}, {"\xff", 5000}};

// WriteTheTable writes in this order and TableProblems reads in it, so both must walk the same
// list.
const LogLevel kLineLevels[] = {kFatal, kError, kWarn, kInfo, kVerbose, kDebug};

// Writes the table at every level of a line, with CurrentLevel at DEBUG.
void WriteTheTable() {
  // DEBUG lets every level of the list through and puts the pid on each line, which the expected
  // heads count on.
  SetLevel(kDebug);
  // Write with kFatal just writes a line and returns; ending the process is left to Fatal and
  // Fatalf.
  for (LogLevel level : kLineLevels) {
    for (const Shown& c : kShown) Write(level, c.message);
    for (const auto& [unit, n] : kLong) {
      std::string text = unit;
      while (text.size() < unit.size() * n) text += text;
      // Doubling overshoots and the cut lands on a whole unit again: the two-byte unit grows to
      // 8192 bytes and is cut to 2 * 3000 = 6000.
      text.resize(unit.size() * n);
      Write(level, text);
    }
  }
}

// What differs in a log text from the lines WriteTheTable must give ("" when nothing does); the
// pid of whichever process wrote them stands as P.
std::string TableProblems(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return "a line without its end: " + text.substr(at, 100);
    std::string line = text.substr(at, end - at);
    // The limit of 4096 bytes includes the line end, which is not part of the substring.
    if (line.size() + 1 > 4096) return "a line of " + std::to_string(line.size() + 1) + " bytes";
    if (size_t pid = line.find("] pid["); pid != std::string::npos) {
      // "] pid[" is six characters, so this replaces what stands between the brackets. The lines
      // may come from a child process whose pid the caller does not know.
      line.replace(pid + 6, line.find(']', pid + 6) - pid - 6, "P");
    }
    lines.push_back(line);
    at = end + 1;
  }
  // Runs on through all levels: each message must have given exactly one line, so one line split
  // or lost shifts the rest and is reported.
  size_t i = 0;
  for (LogLevel level : kLineLevels) {
    const std::string head = "2018/05/02 14:03:07 [" + level.String() + "] pid[P] ";
    for (const Shown& c : kShown) {
      if (i >= lines.size() || lines[i] != head + c.body) return "line " + std::to_string(i) + ": want " + head + c.body;
      ++i;
    }
    for (const auto& [unit, n] : kLong) {
      if (i >= lines.size()) return "missing the long lines";
      const std::string& line = lines[i++];
      std::string shown = unit;
      // ESC and the byte ff take four characters each on the line; the other two units appear as
      // they are.
      if (unit == "\x1b") shown = "\\x1b";
      if (unit == "\xff") shown = "\\xff";
      // Counts the whole units after the head. at stops at the first byte that does not belong to
      // one, where the mark has to begin.
      size_t kept = 0, at = head.size();
      while (line.compare(at, shown.size(), shown) == 0) at += shown.size(), ++kept;
      // The mark counts bytes of the message, not of its escaped form: with 900 of the 3000 ESC
      // bytes kept it says 2100, although the kept ones fill 3600 bytes of the line.
      const std::string mark = core::Sprintf("... [%d bytes cut]", unit.size() * (n - kept));
      // The floor of 500 units catches a line cut far shorter than the limit asks for; even at
      // four characters a unit that is 2000 bytes.
      if (line.compare(0, head.size(), head) != 0 || line.substr(at) != mark || kept < 500) {
        return "not cut at a whole unit with its mark (" + std::to_string(line.size()) + " bytes): " + line.substr(0, 80) +
               " ... " + line.substr(at);
      }
    }
  }
  if (i != lines.size()) return "more lines than written: " + lines[i];
  return "";
}

TEST_F(LogTest, EveryLineIsEscapedAndBoundedInTheFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("ks-log-table-" + Pid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "ks-steward.log").string();
  ASSERT_FALSE(UseLogfile(path));
  WriteTheTable();
  // Read while the logger still has the file open, so each line must have reached the file by the
  // time Write returned.
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(TableProblems(got.str()), "");
  in.close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // where an open file cannot be removed, it stays
}

TEST_F(LogTest, EveryLineIsEscapedAndBoundedOnStandardError) {
  // The block runs in a child process, so its changes to the output and level do not touch the
  // tests that follow. The parent gets the child's standard error as text and checks it with the
  // same table.
  EXPECT_EXIT(
      {
        OutputLogger.store(saved_);  // the standard-error logger the process starts with
        WriteTheTable();
        core::Exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Truly([](const std::string& err) { return TableProblems(err).empty(); }));
}

// The second argument becomes one entry with its line ends escaped, the third one entry for each
// of its lines, and the prefix goes before each: three writes here.
TEST_F(LogTest, TheProgramsOwnLinesAreEntriesOfTheirOwn) {
  LineLogger bare(&out_, 0);
  bare.OutputLines("[FATAL] ", "PANIC: a\nb\x1b", "    frame 1\n    frame\t2\n", std::source_location::current());
  EXPECT_THAT(out_.writes(),
              ::testing::ElementsAre("[FATAL] PANIC: a\\nb\\x1b\n[FATAL]     frame 1\n[FATAL]     frame\\t2\n"));
}

// One step past both ends of the range, to show that a value without a name is printed as its
// number.
TEST(LogLevel, Names) {
  std::vector<std::string> names;
  for (int l = -1; l <= 8; l++) names.push_back(LogLevel(l).String());
  EXPECT_THAT(names, ::testing::ElementsAre("LogLevel(-1)", "DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE",
                                            "DEBUG", "SOURCE", "LogLevel(8)"));
  EXPECT_EQ(core::Sprintf("%s", kWarn), "WARN");
}

// 8 threads with 200 lines each must give 1600 writes, each a complete entry. A logger that wrote
// stamp and text separately would give more writes, or mixed ones. The clock is the real one here,
// so only the stamp's shape is compared.
TEST(LineLoggerTest, EntriesFromManyThreadsAreWholeWrites) {
  MemoryWriter out;
  LineLogger logger(&out, LineLogger::kDate | LineLogger::kTime);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) logger.Output(core::Sprintf("thread %d line %d", t, i));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> writes = out.writes();
  ASSERT_EQ(writes.size(), size_t{kThreads * kLines});
  const std::regex entry(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread \d line \d+\n)");
  for (const std::string& w : writes) ASSERT_TRUE(std::regex_match(w, entry)) << w;
}

// Takes every write while it has room; while full, the first `partial` bytes of a write and then
// the error of a full disk.
class FillingWriter : public Writer {
 public:
  core::Result<size_t> Write(std::string_view data) override {
    if (!full) {
      taken += data;
      return {data.size(), {}};
    }
    const size_t n = std::min(partial, data.size());
    taken += data.substr(0, n);
    // Just the first failing write gets some bytes in, as when the last free space is used up;
    // later ones get none until full is cleared.
    partial = 0;
    return {n, core::Error::New("write ks.log: no space left on device")};
  }
  std::string taken;
  bool full = false;
  size_t partial = 0;
};

TEST_F(LogTest, LostLinesAreCountedAndToldOnceWritingWorksAgain) {
  FillingWriter out;
  // The last argument makes the head of the notice about lost lines: it copies up to room bytes
  // into the buffer and returns how many.
  LineLogger logger(&out, LineLogger::kDate | LineLogger::kTime,
                    [](char* head, size_t room) { return std::string_view("[WARN] ").copy(head, room); });
  logger.Output("one");
  out.full = true;
  out.partial = 10;  // "2018/05/02", a cut entry
  clock_.Advance(2s);
  logger.Output("two");
  clock_.Advance(1s);
  logger.Output("three");
  // Three more lost entries: with "two" at 14:03:09 and "three" at 14:03:10 that makes five,
  // counted from the time of the first.
  logger.OutputLines("", "four", "five\nsix\n", std::source_location::current());
  out.full = false;
  clock_.Advance(1s);
  logger.Output("seven");
  logger.Output("eight");
  // "seven" is the first write that works again, so what is owed comes before it: a line end to
  // close the cut "2018/05/02", then the notice. "eight" follows without a second notice.
  EXPECT_EQ(out.taken,
            "2018/05/02 14:03:07 one\n"
            "2018/05/02\n"
            "2018/05/02 14:03:11 [WARN] 5 log lines lost since 2018/05/02 14:03:09: write ks.log: no space left on device\n"
            "2018/05/02 14:03:11 seven\n"
            "2018/05/02 14:03:11 eight\n");
}

TEST(UseSyslog, IsUnsupported) {
  LineLogger* before = OutputLogger.load();
  EXPECT_EQ(UseSyslog("ks-steward").message(), "syslog unsupported");
  EXPECT_EQ(OutputLogger.load(), before);
}

class UseLogfileTest : public LogTest {
 protected:
  // The pid and the test's name keep the directories of parallel runs and of different tests
  // apart.
  UseLogfileTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("ks-log-test-" + Pid() + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // The installed file logger keeps its file open for the life of the process: where an open file
  // cannot be removed, the directory stays behind.
  ~UseLogfileTest() override {
    // With an error code remove_all does not throw for a file it cannot remove; an exception
    // leaving a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
};

// The directory is not created on the way, and a failed open leaves the logger before in place.
TEST_F(UseLogfileTest, MissingDirectoryFailsAndKeepsTheOutput) {
  std::string path = (dir_ / "missing" / "ks-steward.log").string();
  core::Error err = UseLogfile(path);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("open " + path + ": "));
  EXPECT_EQ(OutputLogger.load(), &logger_);
}

TEST_F(UseLogfileTest, LinesGoToTheFileWithTheFlagsOfTheLoggerBefore) {
  std::string path = (dir_ / "ks-steward.log").string();
  // Set before UseLogfile, so that the source position is among the flags the file's logger has to
  // take over, with date and time.
  SetLevel(kSource);
  logfile::Options opts;
  opts.MaxSize = 1'000'000;
  ASSERT_FALSE(UseLogfile(path, &opts));
  EXPECT_NE(OutputLogger.load(), &logger_);
  // Has to stay right above the Printf whose line number it works out.
  int line = __LINE__ + 1;
  Printf("to the %s", "file");
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), core::Sprintf("2018/05/02 14:03:07 log_test.cpp:%d: [INFO] pid[%s] to the file\n", line, Pid()));
  EXPECT_TRUE(out_.writes().empty());
}

// Serves a text, then the end of the stream or endless errors; tells when the copier let go of it.
// Short texts come in pieces of 7 bytes, so lines are split across reads; long ones as fast as the
// copier takes them.
class ScriptedReader : public Reader {
 public:
  ScriptedReader(std::string text, std::shared_ptr<std::atomic<bool>> done, bool fail_at_end = false)
      : text_(std::move(text)), done_(std::move(done)), fail_at_end_(fail_at_end) {}
  // The copier owns the reader, so its destruction tells that the copier is through. The flag is
  // shared because it must outlive the reader.
  ~ScriptedReader() override { done_->store(true); }
  core::Result<size_t> Read(char* buf, size_t n) override {
    // Zero bytes without an error is the end of the stream. With fail_at_end_ each further read
    // fails again, so the errors come in a row.
    if (at_ == text_.size()) {
      if (fail_at_end_) return {0, core::Error::New("pipe broke")};
      return {0, {}};
    }
    size_t k = std::min({n, size_t{7}, text_.size() - at_});
    if (text_.size() > 1000) k = std::min(n, text_.size() - at_);
    text_.copy(buf, k, at_);
    at_ += k;
    return {k, {}};
  }

 private:
  std::string text_;
  size_t at_ = 0;
  std::shared_ptr<std::atomic<bool>> done_;
  bool fail_at_end_;
};

class WriteStreamTest : public LogTest {
 protected:
  WriteStreamTest() : bare_(&out_, 0) { OutputLogger.store(&bare_); }
  // Copies the text and waits until the copier has ended.
  void Copy(LogLevel level, std::string text, std::string prefix, bool fail_at_end = false) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Returns while another thread copies, hence the wait below. The tests read out_ right after
    // Copy, so they rely on the reader being let go only after the last line was written.
    WriteStream(level, std::make_unique<ScriptedReader>(std::move(text), done, fail_at_end), std::move(prefix));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Ends Copy only: the calling test goes on after this failure.
    ASSERT_TRUE(done->load()) << "the copier did not end";
  }
  LineLogger bare_;
};

// A prefix is followed by two spaces, an empty one by none. "\r\n" goes as a whole, an empty line
// is still an entry, and the last line needs no line end.
TEST_F(WriteStreamTest, CopiesLinesWithThePrefix) {
  SetLevel(kWarn);
  Copy(kWarn, "first line\r\nsecond\n\nlast without end", "(stdout)");
  Copy(kWarn, "no prefix\n", "");
  EXPECT_THAT(out_.writes(), ::testing::ElementsAre("[WARN] (stdout)  first line\n", "[WARN] (stdout)  second\n",
                                                    "[WARN] (stdout)  \n", "[WARN] (stdout)  last without end\n",
                                                    "[WARN] no prefix\n"));
}

TEST_F(WriteStreamTest, DropsLinesBelowTheLevel) {
  SetLevel(kWarn);
  Copy(kInfo, "dropped\n", "(stderr)");
  EXPECT_TRUE(out_.writes().empty());
}

// A line may have 65,536 bytes with its line end, so 65,535 letters fit and 65,536 do not. Each
// line too long gives one error in its place, and the next line is read from its own start.
TEST_F(WriteStreamTest, ALineTooLongIsAnErrorAndCopyingGoesOn) {
  SetLevel(kWarn);
  std::string fits(65535, 'a');  // 65,536 bytes with its line end
  Copy(kWarn, fits + "\n" + std::string(65536, 'b') + "\nafter\n" + std::string(70000, 'c') + "\nend", "");
  std::vector<std::string> writes = out_.writes();
  ASSERT_EQ(writes.size(), 5u);
  // Read whole, written cut as every line is.
  const size_t kept = writes[0].find_first_not_of('a', 7) - 7;
  // "[WARN] " is seven characters, so kept is the number of letters left before the mark, and the
  // mark must account for all the others.
  EXPECT_EQ(writes[0], "[WARN] " + fits.substr(0, kept) + core::Sprintf("... [%d bytes cut]\n", 65535 - kept));
  EXPECT_LE(writes[0].size(), 4096u);
  EXPECT_EQ(writes[1], "[ERROR] error in log stream scanner: line too long\n");
  EXPECT_EQ(writes[2], "[WARN] after\n");
  EXPECT_EQ(writes[3], writes[1]);
  EXPECT_EQ(writes[4], "[WARN] end\n");
}

// The first five errors are reported one by one; the sixth gives the closing line in their stead,
// seven writes in all with "ok".
TEST_F(WriteStreamTest, TheSixthErrorInARowEndsTheCopier) {
  SetLevel(kWarn);
  Copy(kWarn, "ok\n", "", /*fail_at_end=*/true);
  std::vector<std::string> want = {"[WARN] ok\n"};
  for (int i = 0; i < 5; i++) want.push_back("[ERROR] error in log stream scanner: pipe broke\n");
  want.push_back("[ERROR] too many errors reading stream: pipe broke\n");
  EXPECT_EQ(out_.writes(), want);
}

// The pid follows the level here as well: present at INFO, absent at WARN.
TEST(FatalDeathTest, WritesTheFatalLineAndExitsWith1) {
  EXPECT_EXIT(
      {
        SetLevel(kInfo);
        Fatalf("cannot %s", "continue");
      },
      ::testing::ExitedWithCode(1), Matches(R"([\s\S]*\[FATAL\] pid\[\d+\] cannot continue\n)"));
  EXPECT_EXIT(
      {
        SetLevel(kWarn);
        Fatal("plain ", 3);
      },
      ::testing::ExitedWithCode(1), HasSubstr("[FATAL] plain 3\n"));
}

// The level may silence the line but not the exit, which callers count on not to return.
TEST(FatalDeathTest, ExitsWith1EvenWhenDisabled) {
  EXPECT_EXIT(
      {
        SetLevel(kDisabled);
        Fatalf("unseen");
      },
      ::testing::ExitedWithCode(1), Not(HasSubstr("unseen")));
}

}  // namespace
}  // namespace ks::log
