/*
 * Checks how program options get their values: the text forms of single values first, then
 * command-line parsing on a bare FlagSet, then the whole Config with its environment, files and
 * late settings. Most Config tests use a fixture that writes real files into a temporary directory
 * and replaces output, exit, environment and warnings by members it can inspect. Parse is called
 * after the options are registered, and SetMultiple only after Parse, because it fills in what the
 * other sources left unset. Errors are compared as full messages wherever the text is fixed, so
 * rewording one in the code under test means changing it here too.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util/text_forms.h"

namespace zurid::config {
namespace {

using namespace std::chrono_literals;

// Thrown by the fixture's Exit hook in place of ending the process, so that a test can catch it,
// read the code, and know that Parse did not return.
struct Exited {
  int code;
};

// A registry over a small option table, with output, exit and environment captured.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name go into the path, so test processes running side by side
    // do not write into each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("config_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    cfg_.Name = "prog";
    cfg_.Version = "1.2.3";
    cfg_.Synopsis = "a test program";
    cfg_.EnvPrefix = "HV";
    // Both default files are missing on purpose: defaults that do not exist are skipped, so a test
    // sees only the files it writes itself. The usage listing prints this value as the default
    // even after a test changes ConfigFile.
    cfg_.ConfigFile = path("missing-a.conf") + "," + path("missing-b.conf");
    cfg_.Out = &out_;
    // The hook must not return to Parse, which expects the process to end here; throwing leaves it
    // in the same way.
    cfg_.Exit = [](int code) { throw Exited{code}; };
    // Reads env_ at the time of the call, so a test may fill it after SetUp, as long as that is
    // before Parse.
    cfg_.Environ = [this] { return env_; };
    cfg_.Warn = [this](const std::string& line) { warnings_.push_back(line); };
    cfg_.Init();
    // The options point at the fixture's members: parsing writes straight into them, and the
    // values they hold at this moment become the defaults in the usage listing.
    cfg_.Add(&level_, "log-level", "Logging level");
    cfg_.Add(&buflen_, "capture-buflen", "Buffer size");
    cfg_.Add(&host_, "host-id", "Host");
    cfg_.Add(&rate_, "robust-rate", "Rate");
    cfg_.Add(&timeout_, "robust-timeout", "Timeout");
    cfg_.Add(&token_, "api-token", "Token");
    cfg_.Add(&flag_, "dry-run", "Dry run");
    cfg_.Add(&ipv6_, "support-ipv6", "IPv6");
    cfg_.Add(&tags_, "tag-blacklist", "Tags");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The temporary stream closes at the end of its statement, so the content is on disk before the
  // path is handed back.
  std::string write(const std::string& name, const std::string& content) {
    std::ofstream(path(name)) << content;
    return path(name);
  }

  std::filesystem::path dir_;
  Config cfg_;
  std::ostringstream out_;
  std::vector<std::string> env_;
  std::vector<std::string> warnings_;
  int64_t level_ = 4;
  // Above a million on purpose: as a JSON number this value turns into exponent form, which an
  // integer option refuses, while as a default it prints in full.
  int64_t buflen_ = 8388608;
  uint64_t host_ = 0;
  double rate_ = 1;
  util::Duration timeout_ = 5s;
  std::string token_;
  bool flag_ = false;
  StringChoose ipv6_ = NewStringChoose("auto", {"false", "true"});
  StringSlice tags_;
};

// Runs each text through the adapter for its kind and compares the message and the value printed
// afterwards.
TEST(Values, ParseAndPrint) {
  struct Case {
    const char* kind;
    const char* in;
    const char* printed;  // text form after a successful Set
    const char* err;      // nullptr: success
  };
  // Integers take a base from their prefix: 0x1F is 31, -010 is octal and gives -8, and 09 fails
  // because 9 is no octal digit. Unsigned values allow no sign at all, not even a plus. For
  // floats, 1e-400 quietly becomes 0, while 1e400 is out of range.
  const Case cases[] = {
      {"bool", "T", "true", nullptr},
      {"bool", "False", "false", nullptr},
      {"bool", "yes", "false", "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"int", "-42", "-42", nullptr},
      {"int", "+7", "7", nullptr},
      {"int", "0x1F", "31", nullptr},
      {"int", "-010", "-8", nullptr},
      {"int", "0", "0", nullptr},
      {"int", "09", "0", "strconv.ParseInt: parsing \"09\": invalid syntax"},
      {"int", "0x", "0", "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"int", "8.388608e+06", "0", "strconv.ParseInt: parsing \"8.388608e+06\": invalid syntax"},
      {"int", "9223372036854775807", "9223372036854775807", nullptr},
      {"int", "-9223372036854775808", "-9223372036854775808", nullptr},
      {"int", "9223372036854775808", "0",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"int", "", "0", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"uint", "18446744073709551615", "18446744073709551615", nullptr},
      {"uint", "+7", "0", "strconv.ParseUint: parsing \"+7\": invalid syntax"},
      {"uint", "-1", "0", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"uint", "18446744073709551616", "0",
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"float", "360", "360", nullptr},
      {"float", "0.5", "0.5", nullptr},
      {"float", "+1e6", "1e+06", nullptr},
      {"float", "-.25", "-0.25", nullptr},
      {"float", "1e-400", "0", nullptr},
      {"float", "1e400", "0", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"float", "x", "0", "strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"float", "--1", "0", "strconv.ParseFloat: parsing \"--1\": invalid syntax"},
      {"duration", "1h", "1h0m0s", nullptr},
      {"duration", "300ms", "300ms", nullptr},
      {"duration", "0", "0", nullptr},
      {"duration", "5", "0", "time: missing unit in duration \"5\""},
  };
  for (const auto& c : cases) {
    // The starting values differ from zero, so the check after a failed Set shows that the
    // variable was really cleared and not just left alone.
    bool b = true;
    int64_t i = 99;
    uint64_t u = 99;
    double f = 99;
    util::Duration d = 99s;
    // The adapters only point at the locals above, which is why these are declared first and
    // outlive v.
    std::unique_ptr<Value> v;
    std::string kind = c.kind;
    if (kind == "bool") v = std::make_unique<BoolValue>(&b);
    if (kind == "int") v = std::make_unique<IntValue<int64_t>>(&i);
    if (kind == "uint") v = std::make_unique<UintValue<uint64_t>>(&u);
    if (kind == "float") v = std::make_unique<FloatValue>(&f);
    if (kind == "duration") v = std::make_unique<DurationValue>(&d);
    auto r = v->Set(c.in);
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << kind << " " << c.in;
      EXPECT_EQ(r.error().msg, c.err);
    } else {
      // The message is built only when the check fails, so error() is not read on a result that
      // holds a value.
      EXPECT_TRUE(r.has_value()) << kind << " " << c.in << ": " << r.error().msg;
    }
    // A failed assignment leaves the zero of the type behind.
    EXPECT_EQ(v->String(), c.printed) << kind << " " << c.in;
  }
}

// The range follows the variable's own type: 2147483648 fits an int64_t but is one more than an
// int can hold. After the refusal i is 0, neither the earlier 2147483647 nor a clamped value.
TEST(Values, Int32RangeIsChecked) {
  int i = 5;
  IntValue<int> v(&i);
  EXPECT_TRUE(v.Set("2147483647").has_value());
  auto r = v.Set("2147483648");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "strconv.ParseInt: parsing \"2147483648\": value out of range");
  EXPECT_EQ(i, 0);
}

TEST(Values, StringChoose) {
  auto c = NewStringChoose("auto", {"false", "true", "auto"});
  // The default goes to the front of the list and is not repeated, although the caller named it
  // among the options as well.
  EXPECT_EQ(c.options, (std::vector<std::string>{"auto", "false", "true"}));
  EXPECT_TRUE(c.Is("auto"));
  EXPECT_TRUE(c.Set("true").has_value());
  EXPECT_EQ(c.String(), "true");
  // Words must match exactly: other case, surrounding blanks and the empty word are refused.
  // Unlike the numeric kinds, a refused word does not reset the value.
  for (const char* bad : {"yes", "TRUE", "", " true"}) {
    auto r = c.Set(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().msg, "value not allowed");
    EXPECT_EQ(c.choice, "true") << "a rejected word leaves the choice alone";
  }
}

TEST(Values, StringSlice) {
  struct Case {
    const char* in;
    std::vector<std::string> items;
    bool ok;
  };
  // Empty pieces between commas are dropped and blanks are kept as part of the item. A text with
  // nothing but empty pieces is an error.
  const Case cases[] = {
      {"a,,b", {"a", "b"}, true},
      {" a , b", {" a ", " b"}, true},
      {"temp_,tmp_", {"temp_", "tmp_"}, true},
      {",", {}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    // Starts with an item so that replacing can be told from appending. In the failing cases the
    // old item must be gone as well.
    StringSlice s({"old"});
    auto r = s.Set(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(r.error().msg, "empty list");
    }
    EXPECT_EQ(s.items, c.items) << c.in;
  }
  EXPECT_EQ(StringSlice({"temp_", "tmp_"}).String(), "temp_,tmp_");
  EXPECT_EQ(StringSlice().String(), "");
}

TEST_F(ConfigTest, CommandLineSyntax) {
  struct Case {
    std::vector<std::string> args;
    const char* err;  // nullptr: success
    std::vector<std::string> rest;
  };
  // A boolean takes the next argument only if that reads as a boolean: false and T are consumed,
  // while x stays and ends the options. A double dash also ends them and is dropped, whereas a
  // single dash ends them and is kept. An option of another kind takes the next argument even if
  // it starts with a dash, as -1 does.
  const Case cases[] = {
      {{"-log-level", "6"}, nullptr, {}},
      {{"--log-level=6"}, nullptr, {}},
      {{"-dry-run", "x", "-log-level=1"}, nullptr, {"x", "-log-level=1"}},
      {{"-dry-run=false", "-dry-run"}, nullptr, {}},
      {{"--dry-run", "false", "-log-level=1"}, nullptr, {}},
      {{"-dry-run", "T", "x"}, nullptr, {"x"}},
      {{"--", "-log-level=1"}, nullptr, {"-log-level=1"}},
      {{"-", "-log-level=1"}, nullptr, {"-", "-log-level=1"}},
      {{"-log-level", "-1"}, nullptr, {}},
      {{"-nope"}, "flag provided but not defined: -nope", {}},
      {{"---log-level=1"}, "bad flag syntax: ---log-level=1", {}},
      {{"-=x"}, "bad flag syntax: -=x", {}},
      {{"-log-level"}, "flag needs an argument: -log-level", {}},
      {{"-dry-run=maybe"},
       "invalid boolean value \"maybe\" for -dry-run: strconv.ParseBool: parsing \"maybe\": invalid syntax",
       {}},
      {{"-host-id=abc"},
       "invalid value \"abc\" for flag -host-id: strconv.ParseUint: parsing \"abc\": invalid syntax",
       {}},
      {{"-support-ipv6", "yes"}, "invalid value \"yes\" for flag -support-ipv6: value not allowed", {}},
      {{"-tag-blacklist=,"}, "invalid value \",\" for flag -tag-blacklist: empty list", {}},
      {{"-robust-timeout=1x"},
       "invalid value \"1x\" for flag -robust-timeout: time: unknown unit \"x\" in duration \"1x\"",
       {}},
  };
  for (const auto& c : cases) {
    // Each case gets a new set and new variables, so no value or mark carries over from the case
    // before.
    FlagSet fs("t");
    int64_t level = 4;
    uint64_t host = 0;
    bool dry = false;
    util::Duration d{};
    auto ipv6 = NewStringChoose("auto", {"false", "true"});
    StringSlice tags;
    fs.Var(std::make_unique<IntValue<int64_t>>(&level), "log-level", "");
    fs.Var(std::make_unique<UintValue<uint64_t>>(&host), "host-id", "");
    fs.Var(std::make_unique<BoolValue>(&dry), "dry-run", "");
    fs.Var(std::make_unique<DurationValue>(&d), "robust-timeout", "");
    // Values that parse themselves are passed by plain pointer and stay owned by the test; the
    // adapters above are handed over with their ownership.
    fs.Var(&ipv6, "support-ipv6", "");
    fs.Var(&tags, "tag-blacklist", "");
    auto r = fs.Parse(c.args);
    std::string where = c.args.empty() ? "" : c.args[0];
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << where;
      EXPECT_EQ(r.error().msg, c.err);
    } else {
      ASSERT_TRUE(r.has_value()) << where << ": " << r.error().msg;
      // Args holds what was left after parsing stopped. It is compared only for successful cases.
      EXPECT_EQ(fs.Args(), c.rest) << where;
    }
  }
}

// Both the one-argument and the two-argument spelling count, and the later one wins: 2 is replaced
// by 5. An option not mentioned stays unmarked, even though it has a value by default.
TEST_F(ConfigTest, CommandLineMarksSetAndLastValueWins) {
  ASSERT_TRUE(cfg_.Parse({"-log-level=2", "--log-level", "5", "-dry-run"}).has_value());
  EXPECT_EQ(level_, 5);
  EXPECT_TRUE(flag_);
  // Asked once through the Config and once through the free function on its flag set; both have to
  // see the same marks.
  EXPECT_TRUE(cfg_.flagWasSet("log-level"));
  EXPECT_TRUE(flagWasSet(cfg_.Flags(), "dry-run"));
  EXPECT_FALSE(cfg_.flagWasSet("host-id"));
}

TEST_F(ConfigTest, Normalize) {
  // The prefix must match in upper case and be followed by an underscore, so hv_host_id and HVX_A
  // are left out, as is HV_NOEQ for want of an equals sign. The rest of the name is put in lower
  // case with dashes for underscores. The value begins after the first equals sign, which keeps
  // a=b whole.
  auto m = Normalize("HV", {"HV_LOG_LEVEL=6", "hv_host_id=1", "HV_API_TOKEN=a=b", "HV_EMPTY=", "HV_NOEQ",
                            "PATH=/bin", "HVX_A=1", "HV_Capture_Mode=async"});
  std::map<std::string, std::string> want{
      {"log-level", "6"}, {"api-token", "a=b"}, {"empty", ""}, {"capture-mode", "async"}};
  EXPECT_EQ(m, want);
}

TEST_F(ConfigTest, BadEnvPrefix) {
  // An equals sign could never be part of a variable's name, so Parse reports the prefix as an
  // error instead of finding nothing.
  cfg_.EnvPrefix = "H=V";
  auto r = cfg_.Parse({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, Precedence) {
  // Each option is offered by several sources; the first source in the order command line,
  // environment, first file, second file, set-multiple decides.
  env_ = {"HV_LOG_LEVEL=1", "HV_HOST_ID=2", "HV_CONFIG_FILE=" + path("a.conf") + "," + path("b.conf")};
  // host-id is also set in the environment, and robust-rate and api-token are set again in the
  // second file, so each step of the order has an option that shows who won.
  write("a.conf", R"({"log-level": 3, "host-id": 3, "robust-rate": 0.5, "api-token": "from-a"})");
  write("b.conf", R"({"robust-rate": 9, "api-token": "from-b", "robust-timeout": "1m", "dry-run": true})");
  ASSERT_TRUE(cfg_.Parse({"-log-level=6"}).has_value());
  // Of these four, only capture-buflen is applied: log-level came from the command line,
  // robust-timeout from the second file, and nope is no option, which gives a warning and not an
  // error.
  auto late = cfg_.SetMultiple(
      {{"log-level", "7"}, {"robust-timeout", "2h"}, {"capture-buflen", "65536"}, {"nope", "1"}}, "the API");
  ASSERT_TRUE(late.has_value()) << late.error().msg;
  EXPECT_EQ(level_, 6);   // command line
  EXPECT_EQ(host_, 2u);   // environment
  EXPECT_EQ(rate_, 0.5);  // first file
  EXPECT_EQ(token_, "from-a");
  EXPECT_EQ(timeout_, 1min);  // second file
  EXPECT_TRUE(flag_);
  EXPECT_EQ(buflen_, 65536);  // set-multiple, only where nothing else set it
  EXPECT_EQ(warnings_, std::vector<std::string>{"the API: ignoring a name that is no option: \"nope\""});
}

// Every source is strict: a value that does not read or that the option's range refuses is one
// error naming the option and where the value came from; nothing after it is applied.
TEST_F(ConfigTest, BadSettingsNameTheOptionAndTheSource) {
  write("host.conf", R"({"host-id": "x"})");
  // The log-level here is accepted, since no check is registered for it below; the first complaint
  // is therefore about capture-buflen.
  write("range.conf", R"({"log-level": 0, "capture-buflen": -5})");
  // The text ends after 14 characters where a value should follow, so the decoder reports column
  // 15.
  write("broken.conf", "{\"log-level\": ");
  write("list.conf", "[1]");
  // A directory where a file is expected: it exists, so the message must speak of reading and not
  // of a missing file.
  std::filesystem::create_directories(path("conf.d"));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::map<std::string, std::string> api;  // applied after Parse, as the fetched configuration
    std::string err;
  };
  const std::string hostConf = path("host.conf"), rangeConf = path("range.conf");
  // Whereas FlagSet hands leftover arguments back, Config refuses them: in the second case maybe
  // does not read as a boolean, stays behind and is reported. Arguments after a double dash are
  // refused as well.
  const Case cases[] = {
      {{"-capture-buflen=-1"}, {}, {}, "invalid value \"-1\" for flag -capture-buflen: must be at least 0"},
      {{"-dry-run", "maybe"},
       {},
       {},
       "unexpected argument \"maybe\": options are written -name=value, -name value or --name value"},
      {{"-dry-run", "--", "-log-level=1"},
       {},
       {},
       "unexpected argument \"-log-level=1\": options are written -name=value, -name value or --name value"},
      {{},
       {"HV_LOG_LEVEL=abc"},
       {},
       "invalid value \"abc\" for flag -log-level from environment variable HV_LOG_LEVEL: strconv.ParseInt: "
       "parsing \"abc\": invalid syntax"},
      {{},
       {"HV_ROBUST_TIMEOUT=-1s"},
       {},
       "invalid value \"-1s\" for flag -robust-timeout from environment variable HV_ROBUST_TIMEOUT: must not "
       "be negative"},
      {{},
       {"HV_ROBUST_RATE=NaN"},
       {},
       "invalid value \"NaN\" for flag -robust-rate from environment variable HV_ROBUST_RATE: must be a "
       "finite number of at least 0"},
      {{"-config-file=" + hostConf},
       {},
       {},
       "invalid value \"x\" for flag -host-id in configuration file " + hostConf +
           ": strconv.ParseUint: parsing \"x\": invalid syntax"},
      {{},
       {"HV_CONFIG_FILE=" + rangeConf},
       {},
       "invalid value \"-5\" for flag -capture-buflen in configuration file " + rangeConf +
           ": must be at least 0"},
      {{"-config-file=" + path("broken.conf")},
       {},
       {},
       "configuration file " + path("broken.conf") + ": parse error at line 1, column 15"},
      {{"-config-file=" + path("list.conf")},
       {},
       {},
       "configuration file " + path("list.conf") +
           ": json: cannot unmarshal array into an object of options"},
      {{"-config-file=" + path("conf.d")}, {}, {}, "read " + path("conf.d") + ": is a directory"},
      {{},
       {},
       {{"capture-buflen", "1e3"}},
       "invalid value \"1e3\" for flag -capture-buflen in the API: strconv.ParseInt: parsing \"1e3\": "
       "invalid syntax"},
      {{},
       {},
       {{"support-ipv6", "bogus"}},
       "invalid value \"bogus\" for flag -support-ipv6 in the API: value not allowed"},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case, since options already set would block later sources. Environ
    // returns the case's own list, so variables of the real process have no influence.
    Config cfg;
    int64_t level = 4, buflen = 1;
    bool dry = false;
    uint64_t host = 0;
    double rate = 1;
    util::Duration timeout = 5s;
    auto ipv6 = NewStringChoose("auto", {"false", "true"});
    cfg.Name = "prog";
    cfg.EnvPrefix = "HV";
    cfg.Environ = [&] { return c.env; };
    cfg.Add(&level, "log-level", "");
    cfg.Add(&buflen, "capture-buflen", "");
    cfg.Add(&dry, "dry-run", "");
    cfg.Add(&host, "host-id", "");
    cfg.Add(&rate, "robust-rate", "");
    cfg.Add(&timeout, "robust-timeout", "");
    cfg.Add(&ipv6, "support-ipv6", "");
    // Checks are tied to an option's name and look at the variable after the text was read. A
    // value such as -5 reads well as an integer and is refused only here.
    cfg.Check("capture-buflen", AtLeast(&buflen, 0));
    cfg.Check("robust-timeout", NotNegative(&timeout));
    cfg.Check("robust-rate", FiniteAtLeast(&rate, 0));
    auto r = cfg.Parse(c.args);
    // The fetched values are tried only if Parse succeeded, so the error compared below is the
    // first one to occur.
    if (r && !c.api.empty()) r = cfg.SetMultiple(c.api, "the API");
    ASSERT_FALSE(r.has_value()) << c.err;
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    if (c.err.find("parse error") != std::string::npos) {  // the decoder's own words follow
      EXPECT_EQ(r.error().msg.rfind(c.err, 0), 0u) << r.error().msg;
    } else {
      EXPECT_EQ(r.error().msg, c.err);
    }
  }
}

// The misspelt names are skipped while valid ones from the same source still apply, so Parse
// succeeds with level 5 and host 3.
TEST_F(ConfigTest, NamesThatAreNoOptionAreWarnedAboutOnce) {
  write("a.conf", R"({"log-levle": 6, "nope": 1, "log-level": 5})");
  cfg_.ConfigFile = path("a.conf");
  env_ = {"HV_LOG_LEVLE=6", "HV_HOST_ID=3"};
  ASSERT_TRUE(cfg_.Parse({}).has_value());
  EXPECT_EQ(level_, 5);
  EXPECT_EQ(host_, 3u);
  // The environment names the variable as it was written, and its warning comes first. A file gets
  // a single line that lists its unknown names together.
  const std::vector<std::string> want{"the environment: ignoring a name that is no option: \"HV_LOG_LEVLE\"",
                                      "configuration file " + path("a.conf") +
                                          ": ignoring names that are no options: \"log-levle\", \"nope\""};
  EXPECT_EQ(warnings_, want);
}

// Covers default files against files named on the command line, and the way JSON numbers reach
// integer options.
TEST_F(ConfigTest, Files) {
  struct Case {
    const char* name;
    std::string content;  // empty: the file is not created
    bool userNamed;
    std::string err;  // empty: success; a prefix of the error otherwise
  };
  // A number in a file becomes text before the option reads it, and from a million on that text
  // has an exponent: 8388608 turns into 8.388608e+06, which is no integer, while 999999 stays as
  // it is. Written as a string, the larger number works.
  const Case cases[] = {
      {"missing default file is skipped", "", false, ""},
      {"missing named file is an error", "", true, "open " + path("f.conf") + ": no such file or directory"},
      {"invalid json in a default file", "{\"log-level\": ", false, "parse error"},
      {"non-object", "[1, 2]", false, "json: cannot unmarshal array"},
      {"null is an empty object", "null", true, ""},
      {"unknown member is ignored", R"({"no-such-option": 1, "log-level": 6})", true, ""},
      {"a default file that cannot be read is an error", "{}", false,
       "open " + path("f.conf") + ": permission denied"},
      {"number of a million is not an integer", R"({"log-level": 6, "capture-buflen": 8388608})", false,
       "strconv.ParseInt: parsing \"8.388608e+06\": invalid syntax"},
      {"string number works", R"({"capture-buflen": "8388608"})", false, ""},
      {"whole number below a million works", R"({"capture-buflen": 999999})", false, ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    int64_t level = 4, buflen = 1;
    cfg.Name = "prog";
    cfg.EnvPrefix = "HV";
    cfg.Environ = [] { return std::vector<std::string>{}; };
    cfg.ConfigFile = path("f.conf");
    cfg.Add(&level, "log-level", "");
    cfg.Add(&buflen, "capture-buflen", "");
    cfg.Warn = [](const std::string&) {};
    // Clears away the file of the previous case, so that the cases about a missing file really
    // find none.
    std::filesystem::remove(path("f.conf"));
    if (!c.content.empty()) write("f.conf", c.content);
    if (c.err.find("permission denied") != std::string::npos) {
      // Permission bits do not stop root, so the expected error cannot occur there and the case is
      // passed over.
      if (::geteuid() == 0) continue;  // root reads it anyway
      std::filesystem::permissions(path("f.conf"), std::filesystem::perms::none);
    }
    std::vector<std::string> args;
    // Naming the file as an argument makes its absence an error; without this the same path is
    // only a default and may be missing.
    if (c.userNamed) args.push_back("-config-file=" + path("f.conf"));
    auto r = cfg.Parse(args);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().msg;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // The expected text may stand anywhere in the message, because some errors begin with the
      // option and the file.
      EXPECT_NE(r.error().msg.find(c.err), std::string::npos) << c.name << ": " << r.error().msg;
    }
  }
}

TEST_F(ConfigTest, BadValueStopsReadingLaterFiles) {
  write("a.conf", R"({"host-id": "x"})");
  write("b.conf", R"({"log-level": 1})");
  cfg_.ConfigFile = path("a.conf") + "," + path("b.conf");
  auto r = cfg_.Parse({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "invalid value \"x\" for flag -host-id in configuration file " + path("a.conf") +
                               ": strconv.ParseUint: parsing \"x\": invalid syntax");
  // Still the default 4: the bad host-id in the first file ends Parse, so the valid log-level in
  // the second is never applied.
  EXPECT_EQ(level_, 4);
}

TEST_F(ConfigTest, EmptyPieceOfNamedListIsAnOpenError) {
  write("a.conf", "{}");
  // The trailing comma leaves an empty second name. Since the user gave the list, that name is not
  // dropped but opened like any other, and fails.
  auto r = cfg_.Parse({"-config-file", path("a.conf") + ","});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "open : no such file or directory");
}

TEST(JsonValues, Formatting) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Numbers print in their shortest form, with an exponent from 1e6 upwards and for small values
  // such as 0.00001. The 20-digit integer is rounded to a double. Arrays are parted by blanks,
  // objects come out ordered by key, and null shows as <nil>, inside an array too.
  const Case cases[] = {
      {R"("text")", "text"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"6", "6"},
      {"-6", "-6"},
      {"999999", "999999"},
      {"1000000", "1e+06"},
      {"8388608", "8.388608e+06"},
      {"0.00001", "1e-05"},
      {"0.5", "0.5"},
      {"1.0", "1"},
      {"12345678901234567890", "1.2345678901234567e+19"},
      {R"(["a", 1, null, true, 1e6])", "[a 1 <nil> true 1e+06]"},
      {"[]", "[]"},
      {R"({"b": 1, "a": ["x"], "c": {"z": "q"}})", "map[a:[x] b:1 c:map[z:q]]"},
      {"{}", "map[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJsonValue(nlohmann::json::parse(c.json)), c.want) << c.json;
}

// The version request must be answered before anything else is read, so that it works even when
// the environment or the files are broken.
TEST_F(ConfigTest, VersionExitsBeforeEnvironmentAndFiles) {
  bool envRead = false;
  cfg_.Environ = [&] {
    envRead = true;
    return std::vector<std::string>{};
  };
  try {
    (void)cfg_.Parse({"--version"});
    // Reached only if the Exit hook was not called, since that hook throws.
    FAIL() << "Parse returned";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_EQ(out_.str(), "prog version 1.2.3\n");
  EXPECT_FALSE(envRead);

  // Set through the environment, version does nothing.
  Config other;
  bool v = false;
  other.Environ = [] { return std::vector<std::string>{"HV_VERSION=true"}; };
  other.EnvPrefix = "HV";
  other.Out = &out_;
  // Only the command line triggers the version output: here Parse has to return normally.
  EXPECT_TRUE(other.Parse({}).has_value());
  (void)v;
}

TEST_F(ConfigTest, UsageListing) {
  // In contrast to version, help also works from the environment. The listing then comes after all
  // sources were read, so it can show current values.
  env_ = {"HV_API_TOKEN=secret", "HV_HELP=1"};
  write("a.conf", R"({"log-level": 6})");
  // Saved before the next line changes ConfigFile: the upper part of the listing shows this value,
  // the lower part the new one.
  const std::string defaultFiles = cfg_.ConfigFile;
  cfg_.ConfigFile = path("a.conf");
  // Hiding a name that was never registered has no effect and raises no error.
  cfg_.Hide({"robust-rate", "not-registered"});
  try {
    (void)cfg_.Parse({"-tag-blacklist=x,y"});
    FAIL() << "help set in the environment prints the listing and exits";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 0);
  }
  const std::string cf = util::Quote(path("a.conf"));
  // The upper part lists defaults and the lower part current values, with the token masked there.
  // The config-file entry is too long for its column, so its description moves to the next line
  // behind 30 spaces. Neither robust-rate nor the short -h appears.
  std::string want =
      "prog is a test program\n\n"
      "  -api-token=\"\"                Token\n"
      "  -capture-buflen=\"8388608\"    Buffer size\n"
      "  -config-file=" +
      util::Quote(defaultFiles) + "\n" + std::string(30, ' ') +
      " Read configuration from this array of files\n"
      "  -dry-run=\"false\"             Dry run\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -host-id=\"0\"                 Host\n"
      "  -log-level=\"4\"               Logging level\n"
      "  -robust-timeout=\"5s\"         Timeout\n"
      "  -support-ipv6=\"auto\"         IPv6\n"
      "  -tag-blacklist=\"\"            Tags\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n  Flag                         Current value\n--------------------------------------------\n"
      "  -api-token                   \"******\"\n"
      "  -capture-buflen              \"8388608\"\n"
      "  -config-file                 " +
      cf +
      "\n"
      "  -dry-run                     \"false\"\n"
      "  -help                        \"true\"\n"
      "  -host-id                     \"0\"\n"
      "  -log-level                   \"6\"\n"
      "  -robust-timeout              \"5s\"\n"
      "  -support-ipv6                \"auto\"\n"
      "  -tag-blacklist               \"x,y\"\n"
      "  -version                     \"false\"\n";
  EXPECT_EQ(out_.str(), want);

  // Empties the captured output so that the searches below see only the second listing.
  out_.str("");
  cfg_.Usage(true);
  EXPECT_NE(out_.str().find("  -h=\"false\"                   Show this usage message\n"), std::string::npos);
  EXPECT_NE(out_.str().find("  -robust-rate=\"1\"             Rate\n"), std::string::npos);
  // Only HV_HELP was set, yet -h reports true as well: the two names share one variable.
  EXPECT_NE(out_.str().find("  -h                           \"true\"\n"), std::string::npos);
}

TEST_F(ConfigTest, CurrentConfigReportsEverythingUnmasked) {
  cfg_.Hide({"robust-rate"});
  ASSERT_TRUE(cfg_.Parse({"-api-token=tok", "-robust-rate=2.5"}).has_value());
  auto cur = cfg_.CurrentConfig();
  // The nine options added in SetUp plus the four built-in ones: config-file, h, help and version.
  // Adding an option to the fixture changes this number.
  EXPECT_EQ(cur.size(), 13u);
  // This map gives values as they are, so unlike the usage listing it contains the token itself,
  // and hidden options too.
  EXPECT_EQ(cur["api-token"], "tok");
  EXPECT_EQ(cur["robust-rate"], "2.5");
  EXPECT_EQ(cur["h"], "false");
  EXPECT_EQ(cur["robust-timeout"], "5s");
  EXPECT_EQ(cur["config-file"], cfg_.ConfigFile);
}

// Mistakes in registering options are errors in the program and not in its input, so they are
// thrown as logic_error and not returned.
TEST_F(ConfigTest, RegistrationErrors) {
  try {
    cfg_.Add(&level_, "log-level", "again");
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "prog flag redefined: log-level");
  }
  try {
    cfg_.Add(VarRef{}, "empty", "");
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "variable type not supported for option empty");
  }
  try {
    // A typed null pointer is refused at registration, with the same message as an empty
    // reference, and not at the first write through it.
    cfg_.Add(static_cast<int64_t*>(nullptr), "null", "");
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "variable type not supported for option null");
  }
}

TEST_F(ConfigTest, AddMultipleRegistersAndHides) {
  int64_t a = 1;
  bool b = true;
  // Each entry holds the description, the variable and a flag for hidden. Only the second is
  // hidden.
  Options opts{{"opt-a", Option{"A", &a, false}}, {"opt-b", Option{"B", &b, true}}};
  cfg_.AddMultiple(opts);
  ASSERT_NE(cfg_.Lookup("opt-b"), nullptr);
  // The default is the text of the variable's value at registration, here true, and is kept apart
  // from the value that Parse sets later.
  EXPECT_EQ(cfg_.Lookup("opt-b")->def_value, "true");
  cfg_.Usage(false);
  EXPECT_NE(out_.str().find("-opt-a"), std::string::npos);
  EXPECT_EQ(out_.str().find("-opt-b"), std::string::npos);
  // Hiding affects only the listing: opt-b can still be set. The 0x10 read as 16 shows that
  // integers added this way accept a base prefix too.
  ASSERT_TRUE(cfg_.Parse({"-opt-b=false", "-opt-a", "0x10"}).has_value());
  EXPECT_EQ(a, 16);
  EXPECT_FALSE(b);
}

}  // namespace
}  // namespace zurid::config

namespace zurid::config {
namespace {

TEST(ConfigFileContent, DeepNestingIsAnErrorNotACrash) {
  Config cfg;
  std::string v;
  cfg.Add(&v, "opt", "");
  // 5000 arrays inside each other, which code that recurses once per level could pay for with its
  // stack. The depth limit has to turn this into an ordinary error.
  std::string deep = "{\"opt\": " + std::string(5000, '[') + std::string(5000, ']') + "}";
  auto r = cfg.ApplyFileContent(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "json: exceeded max depth");
  // The same Config is used again after the error. Moderate nesting is accepted, and since the
  // option is a string it receives the whole value in its text form.
  ASSERT_TRUE(cfg.ApplyFileContent("{\"opt\": [[1, [2]], {\"k\": null}]}").has_value());
  EXPECT_EQ(v, "[[1 [2]] map[k:<nil>]]");
}

}  // namespace
}  // namespace zurid::config
