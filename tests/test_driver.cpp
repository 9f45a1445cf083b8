// The benchmark driver as its users run it: a child process with arguments,
// judged by its exit status, standard output and error stream.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/device.h"
#include "support/sanitizer.h"

namespace {

struct Outcome {
  int status;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream s(out);
    for (std::string line; std::getline(s, line);) v.push_back(line);
    return v;
  }
};

std::string slurp(FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Runs the driver with `args`; a non-zero `address_space` caps the child's
// virtual memory (bytes) so that its large host allocations fail.
Outcome run(const std::vector<std::string>& args, rlim_t address_space = 0) {
  std::vector<std::string> words = {M31_DRIVER_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) return {-1, "", "no temporary file"};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (address_space != 0) {
      const rlimit limit{address_space, address_space};
      setrlimit(RLIMIT_AS, &limit);
    }
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return {status, slurp(out), slurp(err)};
}

const std::regex kLoadLine(R"(Load poseidon constants: [0-9]+ ms)");
const std::regex kTotalLine(R"(Total time: [0-9]+(\.[0-9]+)?(e[-+][0-9]+)? ms)");
const std::regex kAvgLine(R"(Avg time: [0-9]+ ms)");
const std::regex kThroughput(R"(Throughput: [0-9]+ states/s\n)");

}  // namespace

TEST(DriverReference, TheVectorsFileHoldsTheBatchDigests) {
  std::ifstream f(M31_TEST_VECTORS "/bench_1024.txt");
  ASSERT_TRUE(f) << "missing " M31_TEST_VECTORS "/bench_1024.txt";
  std::vector<uint64_t> digests;
  for (uint64_t v; f >> v;) digests.push_back(v);
  EXPECT_TRUE(f.eof()) << "a line that is not a decimal number";
  ASSERT_EQ(digests.size(), 1024u);
  // Origin: fixed known answers of batch hashing for records 0-3, not computed by this library.
  EXPECT_EQ(std::vector<uint64_t>(digests.begin(), digests.begin() + 4),
            (std::vector<uint64_t>{1348310665, 1326884140, 2021489067, 580430629}));
  for (uint64_t d : digests) ASSERT_LT(d, 0x7FFFFFFFu);
}

TEST(Driver, RunsPrintTheirLinesAndCheckOnlyTheReferenceBatch) {
  REQUIRE_DEVICE();
  struct Case {
    std::vector<std::string> args;
    int states;
    bool checked;  // the 1024-state batch ends with the match line
  };
  const Case cases[] = {
      {{}, 1024, true},
      {{"10", "0"}, 1024, true},
      {{"12"}, 4096, false},
      {{"0", "1"}, 1, false},
      {{"003", "2"}, 8, false},  // leading zeros are digits too
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    SCOPED_TRACE(testing::Message() << "args " << testing::PrintToString(c.args) << "\nstdout:\n"
                                    << r.out << "stderr:\n" << r.err);
    EXPECT_EQ(r.status, 0);
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), c.checked ? 5u : 4u);
    EXPECT_TRUE(std::regex_match(lines[0], kLoadLine));
    EXPECT_EQ(lines[1], "Block size: " + std::to_string(c.states));
    EXPECT_TRUE(std::regex_match(lines[2], kTotalLine));
    EXPECT_TRUE(std::regex_match(lines[3], kAvgLine));
    if (c.checked) {
      EXPECT_EQ(lines[4], "Expected output matches");
    }
    // A clean run writes nothing on the error stream but its throughput.
    EXPECT_TRUE(std::regex_match(r.err, kThroughput));
  }
}

// A typo must not run a different benchmark than asked: out of range, no
// number, trailing text and a third argument are refused alike, with one
// usage line that also says how much memory a batch needs.
TEST(Driver, BadArgumentsAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  const Case cases[] = {
      {{"27"}, "argument '27' is out of range"},
      {{"-1"}, "argument '-1' is not a decimal number"},
      {{"5", "31"}, "argument '31' is out of range"},
      {{"10", "-3"}, "argument '-3' is not a decimal number"},
      {{"99999999999"}, "argument '99999999999' is out of range"},
      {{"99999999999999999999"}, "argument '99999999999999999999' is out of range"},
      {{"abc"}, "argument 'abc' is not a decimal number"},
      {{""}, "argument '' is not a decimal number"},
      {{"0x10"}, "argument '0x10' is not a decimal number"},
      {{"3.5"}, "argument '3.5' is not a decimal number"},
      {{"10", "2x"}, "argument '2x' is not a decimal number"},
      // Digits only: no sign, no blank on either side.
      {{"+5"}, "argument '+5' is not a decimal number"},
      {{"-0"}, "argument '-0' is not a decimal number"},
      {{" 5"}, "argument ' 5' is not a decimal number"},
      {{"5 "}, "argument '5 ' is not a decimal number"},
      {{"3", "2", "extra"}, "3 arguments given, at most 2"},
      {{"--help", "3"}, "argument '--help' is not a decimal number"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("test_m31: " + c.problem + "; usage: test_m31 [k] [m]", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("about 2 * 2^k * 64 bytes"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
}

// Asked for, the usage is the run's only output, on standard output, and the
// status says success; nothing is built or hashed.
TEST(Driver, HelpPrintsTheUsageAndSucceeds) {
  for (const char* flag : {"--help", "-h"}) {
    const Outcome r = run({flag});
    SCOPED_TRACE(flag);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: test_m31 [k] [m] with 2^k states per batch", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  }
}

TEST(Driver, AFailedHostAllocationEndsWithStatus1) {
  REQUIRE_DEVICE();
#ifdef M31_BACKEND_CUDA
  GTEST_SKIP() << "the CUDA driver needs more address space than the cap leaves";
#endif
  if (sanitizer::kAny) GTEST_SKIP() << "sanitizer runtimes cannot start under an address-space cap";
  // 2^26 states need 4 GiB of input; the cap leaves room for the rest of the run.
  const Outcome r = run({"26", "0"}, rlim_t(2) << 30);
  EXPECT_EQ(r.status, 1) << r.err;
  const auto lines = r.lines();
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0], kLoadLine));
  EXPECT_EQ(r.err, "test_m31: cannot allocate 4294967296 bytes for the input\n");
}

TEST(Driver, WithoutADeviceTheRunEndsWithStatus1AfterTheReport) {
  if (have_device()) GTEST_SKIP() << "a device is present; this checks the behaviour without one";
  const Outcome r = run({});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("!!!Unrecoverable!!! : "), std::string::npos) << r.err;
}
