// da-zurid-digest through its binary: JSON lines in, JSON lines out.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

const std::string kTool = ZURID_BINARY_DIR "/tools/digest/da-zurid-digest";

struct Run {
  // The raw wait status from pclose, to be read with WEXITSTATUS; it stays -1 if popen fails.
  int status = -1;
  std::vector<std::string> lines;
};

// popen gives a pipe in one direction, so the input goes through a file. The process id in its
// name keeps tests running in parallel processes apart.
Run RunTool(const std::string& input, const std::string& args = "") {
  Run r;
  auto in = std::filesystem::temp_directory_path() / ("digest_tool_in_" + std::to_string(::getpid()));
  {
    // The inner block closes the file, so that all of the input is written out before the tool
    // opens it.
    std::ofstream f(in, std::ios::binary);
    f << input;
  }
  std::string cmd = kTool + " " + args + " < " + in.string() + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  r.status = ::pclose(p);
  std::filesystem::remove(in);
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    // The last line counts even without a newline at its end.
    if (nl == std::string::npos) nl = out.size();
    r.lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return r;
}

class DigestTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "tool not built: " << kTool;
  }
};

TEST_F(DigestTool, StatementsInDigestsOut) {
  auto r = RunTool(
      "{\"sql\": \"select 1\"}\n"
      "not json\n"
      "\n"
      "{\"sql\": \"/* App=Web */ SELECT \\\"Col\\\" FROM t WHERE a IN (1,2)\"}\n"
      "{\"other\": 1}\n");
  ASSERT_EQ(WEXITSTATUS(r.status), 0);
  // Five lines go in and four come out: the empty line gets no answer, while each bad one gets an
  // error object in its place and the exit status stays 0.
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[0],
            R"({"digest": "select ?", "verb": "select", "id": "2297178444777331597", "tags": []})");
  auto err = nlohmann::json::parse(r.lines[1]);
  EXPECT_TRUE(err.contains("error"));
  auto j = nlohmann::json::parse(r.lines[2]);
  EXPECT_EQ(j["digest"], "select \"col\" from t where a in (?)");
  EXPECT_EQ(j["tags"], nlohmann::json::parse(R"([["app", "web"]])"));
  EXPECT_TRUE(nlohmann::json::parse(r.lines[3]).contains("error"));
}

TEST_F(DigestTool, OptionsAndInvalidUtf8) {
  // A cut-back in the middle of a two-byte character leaves its first byte alone: escaped.
  auto r = RunTool("{\"sql\": \"select \\u00e9abc\"}\n", "--max-digest-length 8");
  ASSERT_EQ(WEXITSTATUS(r.status), 0);
  ASSERT_EQ(r.lines.size(), 1u);
  // "select " takes 7 of the 8 bytes and the eighth is C3, the first byte of the UTF-8 form C3 A9;
  // it comes out as DC00 + C3 = DCC3.
  EXPECT_TRUE(r.lines[0].starts_with(R"({"digest": "select \udcc3", "verb": "select", "id": ")"))
      << r.lines[0];
  r = RunTool("{\"sql\": \"select /* a:b,c:d */ tmp_1, pfx_2\"}\n",
              "-tag-delimiters=:, --digest-pfx-collapse pfx_ --tag-blacklist c");
  ASSERT_EQ(r.lines.size(), 1u);
  auto j = nlohmann::json::parse(r.lines[0]);
  EXPECT_EQ(j["digest"], "select tmp_?, pfx_?");
  EXPECT_EQ(j["tags"], nlohmann::json::parse(R"([["a", "b"]])"));
  EXPECT_NE(WEXITSTATUS(RunTool("", "--tag-delimiters =").status), 0);
  EXPECT_NE(WEXITSTATUS(RunTool("", "--no-such-flag 1").status), 0);
}

}  // namespace
