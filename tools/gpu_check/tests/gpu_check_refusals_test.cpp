// The check program refuses a bad command line or a broken kernel tree with one line on
// standard error and exit code 1, before any OpenCL device is touched. Every run sees no OpenCL
// platform at all, so a run that got as far as the device would fail with the hub's message.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/gpu_check_layout.h"

namespace orvane::gpu_check::test {
namespace {

using namespace std::chrono_literals;

// Compared with the whole error line, so it has to change together with the text thrown in
// GpuCheckMain.
const std::string kUsage = "Usage: orvane-gpu-check --opencl|--metal";
// Programs are checked in name order and the first absent source is reported. This one comes
// first, which is why the case that lists only "..name.cl" expects it in the message.
const std::string kLens = "edit/runtime/lens/opencl/shader/lens_calib.cl";
const std::string kScope = "edit/scope/opencl_shader/scope_analyzer.cl";
const std::string kPrng = "opencl/opencl_shader/prng.cl";
// Has the length and form of a real digest but belongs to no file here. It suits cases that must
// fail before digests are compared; if such a check were lost, the case would end with a different
// message.
const std::string kSomeDigest(64, 'a');

// One row of the table: the change is applied to a restored tree, the program is run with the
// arguments, and its error line must equal the message exactly.
struct RefusalCase {
  const char* name;
  std::vector<std::string> arguments;
  // Breaks the freshly copied install in one place; null leaves it as built.
  std::function<void(const GpuCheckLayout&)> change;
  // The text after "GPU kernel verification failed: "; "{D}" stands for the kernel directory.
  std::string message;
};

// Every line gets a break, the last one included. The CRLF case joins its lines itself because it
// needs a list without a final break.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Puts off making the text until the case runs, because digests of installed files can be taken
// only once the layout exists. The returned function holds its own copy of the maker, so it can
// outlive the table row that built it.
std::function<void(const GpuCheckLayout&)> List(std::function<std::string(const GpuCheckLayout&)> text) {
  return [text](const GpuCheckLayout& layout) { layout.WriteList(text(layout)); };
}

// For lists whose text is known without looking at the layout. The text is captured by value and
// stays valid after this call returns.
std::function<void(const GpuCheckLayout&)> ListOf(std::string text) {
  return [text](const GpuCheckLayout& layout) { layout.WriteList(text); };
}

// A list line for `relative` holding `size` zero bytes.
std::string ZerosEntry(const std::string& relative, std::size_t size) {
  // Matches a file that was emptied and then stretched with resize_file, since the added bytes
  // read as zeros. The 64 digits and two spaces fill the first 66 characters, which other cases
  // cut off and put before another path.
  return Sha256Hex(std::string(size, '\0')) + "  " + relative;
}

std::string Upper(std::string text) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF. Digits pass through unchanged, so only the letters of a digest differ.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// All cases share one install and one empty directory, held as static members. A case may
// therefore leave the tree broken, but none may rely on its state without restoring it first.
class GpuCheckRefusals : public ::testing::TestWithParam<RefusalCase> {
 protected:
  static void SetUpTestSuite() {
    layout_ = std::make_unique<GpuCheckLayout>();
    no_platforms_ = std::make_unique<QTemporaryDir>();
  }
  static void TearDownTestSuite() {
    // Both objects are destroyed when the suite ends, not later among the static destructors of
    // the process.
    layout_.reset();
    no_platforms_.reset();
  }

  static std::unique_ptr<GpuCheckLayout> layout_;
  static std::unique_ptr<QTemporaryDir> no_platforms_;
};

std::unique_ptr<GpuCheckLayout> GpuCheckRefusals::layout_;
std::unique_ptr<QTemporaryDir> GpuCheckRefusals::no_platforms_;

// Runs one table row and checks exit code, standard error and standard output together, so a
// refusal that also printed progress would fail.
TEST_P(GpuCheckRefusals, FailWithOneLineBeforeAnyDevice) {
  const auto& layout = *layout_;
  // Undoes what the case before did to the shared tree. Without it the outcome would depend on the
  // order of the cases or on which of them were selected.
  layout.RestoreKernelTree();
  if (GetParam().change) {
    GetParam().change(layout);
  }
  // The OpenCL loader looks for its vendor files in this empty directory and finds no platform.
  // The intact case confirms it by ending with the hub's message.
  const auto result = layout.Run(GetParam().arguments, {{"OCL_ICD_VENDORS", no_platforms_->path().toStdString()}}, 30s);
  std::string message = GetParam().message;
  // Replaces the first "{D}" only, which is enough because no message holds two. The path is known
  // only now, as the layout makes its directory at run time.
  if (const auto at = message.find("{D}"); at != std::string::npos) {
    message.replace(at, 3, layout.opencl().string());
  }
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "GPU kernel verification failed: " + message + "\n");
  // The device line is printed after the hub is initialised, so even the cases that reach the hub
  // leave standard output empty.
  EXPECT_EQ(result.out, "");
}

// The first field of each row becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Installs, GpuCheckRefusals,
    ::testing::Values(
        RefusalCase{"no_argument", {}, nullptr, kUsage},
        RefusalCase{"two_arguments", {"--opencl", "--opencl"}, nullptr, kUsage},
        RefusalCase{"capitalised_backend", {"--OPENCL"}, nullptr, "Requested GPU backend is not built: --OPENCL"},
        RefusalCase{"metal", {"--metal"}, nullptr, "Requested GPU backend is not built: --metal"},
        // The control case: an intact install passes every file check and reaches the device.
        RefusalCase{"intact_install_reaches_the_device",
                    {"--opencl"},
                    nullptr,
                    "[FATAL] ComputeHub: no OpenCL platform is available."},
        RefusalCase{"crlf_lines_without_final_break_reach_the_device",
                    {"--opencl"},
                    List([](const GpuCheckLayout& l) {
                      std::string text;
                      // The break goes before each line except the first: two lines give "a\r\nb",
                      // with nothing after the b.
                      for (const auto& line : l.ListLines()) text += (text.empty() ? "" : "\r\n") + line;
                      return text;
                    }),
                    "[FATAL] ComputeHub: no OpenCL platform is available."},
        RefusalCase{"list_missing",
                    {"--opencl"},
                    [](const GpuCheckLayout& l) { std::filesystem::remove(l.opencl() / "runtime-assets.sha256"); },
                    "Cannot read {D}/runtime-assets.sha256"},
        RefusalCase{"list_empty", {"--opencl"}, ListOf(""), "GPU asset checksum list is empty"},
        RefusalCase{
            "line_of_66_characters", {"--opencl"}, ListOf(kSomeDigest + " x\n"), "Invalid GPU asset checksum entry"},
        RefusalCase{"digest_followed_by_space_and_tab",
                    {"--opencl"},
                    ListOf(kSomeDigest + " \t" + kLens + "\n"),
                    "Invalid GPU asset checksum entry"},
        RefusalCase{"blank_line_in_the_middle",
                    {"--opencl"},
                    List([](const GpuCheckLayout& l) { return l.Entry(kLens) + "\n\n" + l.Entry(kScope) + "\n"; }),
                    "Invalid GPU asset checksum entry"},
        RefusalCase{"upper_case_digest",
                    {"--opencl"},
                    List([](const GpuCheckLayout& l) { return Upper(l.Entry(kLens).substr(0, 64)) + "  " + kLens; }),
                    "GPU asset differs from build input: {D}/" + kLens},
        RefusalCase{"changed_source",
                    {"--opencl"},
                    [](const GpuCheckLayout& l) { l.WriteAsset(kScope, "__kernel void scope_analyzer() {}\n"); },
                    "GPU asset differs from build input: {D}/" + kScope},
        RefusalCase{"absolute_path",
                    {"--opencl"},
                    ListOf(kSomeDigest + "  /etc/hostname\n"),
                    "Invalid GPU asset path: /etc/hostname"},
        RefusalCase{"dot_dot_between_slashes",
                    {"--opencl"},
                    ListOf(kSomeDigest + "  edit/../../x.cl\n"),
                    "Invalid GPU asset path: edit/../../x.cl"},
        RefusalCase{"dot_dot_first",
                    {"--opencl"},
                    ListOf(kSomeDigest + "  ../opencl/x.cl\n"),
                    "Invalid GPU asset path: ../opencl/x.cl"},
        RefusalCase{"dot_dot_between_backslashes",
                    {"--opencl"},
                    ListOf(kSomeDigest + "  edit\\..\\..\\x.cl\n"),
                    "Invalid GPU asset path: edit\\..\\..\\x.cl"},
        RefusalCase{"dot_dot_after_mixed_separators",
                    {"--opencl"},
                    ListOf(kSomeDigest + "  edit/..\\x.cl\n"),
                    "Invalid GPU asset path: edit/..\\x.cl"},
        // One file, one spelling: no "." part and no empty one, whichever separator.
        RefusalCase{"dot_part_first",
                    {"--opencl"},
                    List([](const GpuCheckLayout& l) { return l.Entry(kLens) + "\n" + l.Entry(kLens).substr(0, 66) + "./" + kLens; }),
                    "Invalid GPU asset path: ./" + kLens},
        RefusalCase{"dot_part_between_backslashes",
                    {"--opencl"},
                    ListOf(kSomeDigest + "  edit\\.\\x.cl\n"),
                    "Invalid GPU asset path: edit\\.\\x.cl"},
        RefusalCase{"empty_part", {"--opencl"}, ListOf(kSomeDigest + "  edit//x.cl\n"), "Invalid GPU asset path: edit//x.cl"},
        RefusalCase{"trailing_separator", {"--opencl"}, ListOf(kSomeDigest + "  edit/\n"), "Invalid GPU asset path: edit/"},
        RefusalCase{"right_to_left_override_in_path",
                    {"--opencl"},
                    ListOf(kSomeDigest + "  edit/\xE2\x80\xAElc.x\n"),
                    "Invalid GPU asset path: edit/\xE2\x80\xAElc.x"},
        RefusalCase{"same_file_through_a_link",
                    {"--opencl"},
                    [](const GpuCheckLayout& l) {
                      // The link is made first so that Entry has a file to describe. Both lines
                      // then carry the right digest for the same bytes, and only the file's
                      // identity can give the second one away.
                      l.ReplaceWithLink("lens.cl", l.opencl() / kLens);
                      l.WriteList(l.Entry(kLens) + "\n" + l.Entry("lens.cl") + "\n");
                    },
                    "Duplicate GPU asset: lens.cl"},
        RefusalCase{"same_file_through_a_hard_link",
                    {"--opencl"},
                    [](const GpuCheckLayout& l) {
                      // A hard link has no target to resolve: both names are equal directory
                      // entries for one inode, so comparing resolved paths would not find this
                      // duplicate.
                      std::filesystem::create_hard_link(l.opencl() / kLens, l.opencl() / "lens.cl");
                      l.WriteList(l.Entry(kLens) + "\n" + l.Entry("lens.cl") + "\n");
                    },
                    "Duplicate GPU asset: lens.cl"},
        RefusalCase{"leading_backslash",
                    {"--opencl"},
                    ListOf(kSomeDigest + "  \\etc\\hostname\n"),
                    "Invalid GPU asset path: \\etc\\hostname"},
        // A name that merely begins with two dots is an ordinary file: the list passes, and the
        // registered sources it lacks are named next.
        RefusalCase{"name_beginning_with_two_dots",
                    {"--opencl"},
                    [](const GpuCheckLayout& l) {
                      // The digest is right and the name valid, so reading the list succeeds. The
                      // failure comes from the later comparison with the registered sources.
                      l.WriteAsset("..name.cl", "// two dots\n");
                      l.WriteList(l.Entry("..name.cl") + "\n");
                    },
                    "OpenCL source is absent from the package inventory: " + kLens},
        RefusalCase{"duplicate_path",
                    {"--opencl"},
                    List([](const GpuCheckLayout& l) { return l.Entry(kLens) + "\n" + l.Entry(kLens) + "\n"; }),
                    "Duplicate GPU asset: " + kLens},
        RefusalCase{"missing_file",
                    {"--opencl"},
                    List([](const GpuCheckLayout& l) { return l.Entry(kLens) + "\n" + kSomeDigest + "  gone.cl\n"; }),
                    "Missing GPU asset: {D}/gone.cl"},
        RefusalCase{
            "directory_listed_as_file", {"--opencl"}, ListOf(kSomeDigest + "  edit\n"), "Missing GPU asset: {D}/edit"},
        // What is listed may be anything but the file the build made: a FIFO that no one
        // writes to or a device that never ends is not waited on, not read, and is missing.
        RefusalCase{"listed_asset_is_a_fifo",
                    {"--opencl"},
                    [](const GpuCheckLayout& l) { l.ReplaceWithFifo(kLens); },
                    "Missing GPU asset: {D}/" + kLens},
        RefusalCase{"listed_asset_links_to_dev_zero",
                    {"--opencl"},
                    [](const GpuCheckLayout& l) { l.ReplaceWithLink(kScope, "/dev/zero"); },
                    "Missing GPU asset: {D}/" + kScope},
        // Files of procfs look regular and may never end or wait for good (/proc/kmsg, read
        // by root): they are not read.
        RefusalCase{"listed_asset_links_to_a_procfs_file",
                    {"--opencl"},
                    [](const GpuCheckLayout& l) { l.ReplaceWithLink(kScope, "/proc/self/status"); },
                    "Missing GPU asset: {D}/" + kScope},
        RefusalCase{"list_links_to_a_procfs_file",
                    {"--opencl"},
                    [](const GpuCheckLayout& l) { l.ReplaceWithLink("runtime-assets.sha256", "/proc/self/status"); },
                    "Cannot read {D}/runtime-assets.sha256"},
        // The listed files share one budget of 64 MiB: one asset may use it all, two may not.
        RefusalCase{"asset_over_the_budget",
                    {"--opencl"},
                    [](const GpuCheckLayout& l) {
                      // 64 << 20 is 67,108,864 bytes, and the one added byte puts this asset alone
                      // past the budget.
                      std::filesystem::resize_file(l.opencl() / kLens, (std::uintmax_t{64} << 20) + 1);
                      // The digest for the large file is made up. Had its content been compared,
                      // the message would say that the asset differs from the build input, so the
                      // expected text shows that size is refused first.
                      l.WriteList(l.Entry(kScope) + "\n" + kSomeDigest + "  " + kLens + "\n");
                    },
                    "Cannot hash GPU asset: {D}/" + kLens},
        RefusalCase{"assets_over_the_budget_together",
                    {"--opencl"},
                    [](const GpuCheckLayout& l) {
                      // Each file takes 40 MiB: the first fits and leaves 24 of the 64, so the
                      // second fails although it would fit alone.
                      for (const std::string& asset : {kLens, kScope}) {
                        // Emptied first, so that after stretching the file holds zeros only and
                        // matches ZerosEntry.
                        l.WriteAsset(asset, "");
                        std::filesystem::resize_file(l.opencl() / asset, std::uintmax_t{40} << 20);
                      }
                      // Both digests are correct, which leaves the shared budget as the only
                      // reason to refuse the second file.
                      l.WriteList(ZerosEntry(kLens, 40 << 20) + "\n" + ZerosEntry(kScope, 40 << 20) + "\n");
                    },
                    "Cannot hash GPU asset: {D}/" + kScope},
        RefusalCase{"list_is_a_fifo",
                    {"--opencl"},
                    [](const GpuCheckLayout& l) { l.ReplaceWithFifo("runtime-assets.sha256"); },
                    "Cannot read {D}/runtime-assets.sha256"},
        RefusalCase{"registered_source_left_out",
                    {"--opencl"},
                    List([](const GpuCheckLayout& l) {
                      auto lines = l.ListLines();
                      // The two spaces tie the match to the whole path, so a longer path that
                      // merely ends the same way keeps its line.
                      std::erase_if(lines, [](const std::string& line) { return line.ends_with("  " + kPrng); });
                      return Joined(lines);
                    }),
                    "OpenCL source is absent from the package inventory: " + kPrng}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// What a list costs is bounded by what it lists, not by how often: one 64 MiB asset under a
// hundred spellings (links to it, or "." parts) is hashed once at most, and an asset that is
// /proc/kmsg (which root may read and which then waits for the kernel's next message) is not
// read at all.
TEST(GpuCheckCost, ManySpellingsOfOneAssetOrAnEndlessProcfsFileEndTheCheckAtOnce) {
  const GpuCheckLayout layout;
  const QTemporaryDir no_platforms;
  // Hashed once, before any clock starts. The cases reuse its first 66 characters, the digest and
  // two spaces, for every other spelling.
  const std::string big = ZerosEntry("big.cl", std::size_t{64} << 20);
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string message;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"a hundred links",
       [&] {
         // Exactly the whole budget, so hashing the file once is allowed. Hashing it under all
         // hundred names would mean 6,400 MiB.
         std::filesystem::resize_file(layout.opencl() / "big.cl", std::uintmax_t{64} << 20);
         std::string list = big + "\n";
         // Runs from 1 to 99, which with big.cl itself makes a hundred names. Odd numbers become
         // symbolic links and even ones hard links, so big-1.cl, the first duplicate reported, is
         // a symbolic link.
         for (int i = 1; i < 100; ++i) {
           const std::string name = "big-" + std::to_string(i) + ".cl";
           if (i % 2 == 0) {
             std::filesystem::create_hard_link(layout.opencl() / "big.cl", layout.opencl() / name);
           } else {
             // The relative target is resolved from the link's own directory, where big.cl lies.
             std::filesystem::create_symlink("big.cl", layout.opencl() / name);
           }
           list += big.substr(0, 66) + name + "\n";
         }
         layout.WriteList(list);
       },
       "Duplicate GPU asset: big-1.cl", 5s},
      {"a hundred spellings",
       [&] {
         std::filesystem::resize_file(layout.opencl() / "big.cl", std::uintmax_t{64} << 20);
         std::string list = big + "\n";
         std::string dots;
         for (int i = 1; i < 100; ++i) {
           // Grows by one part each round, giving "./big.cl", then "././big.cl" and so on, so no
           // two lines are the same text. The first of them is already refused.
           dots += "./";
           list += big.substr(0, 66) + dots + "big.cl\n";
         }
         layout.WriteList(list);
       },
       "Invalid GPU asset path: ./big.cl", 5s},
      {"/proc/kmsg", [&] { layout.ReplaceWithLink(kScope, "/proc/kmsg"); },
       "Missing GPU asset: " + (layout.opencl() / kScope).string(), 2s},
  };
  for (const Case& c : cases) {
    layout.RestoreKernelTree();
    // The two cases that stretch big.cl start from this empty file, so its content is all zeros
    // and agrees with the digest taken above.
    layout.WriteAsset("big.cl", "");
    c.change();
    // Started after the tree is prepared, so the limit covers the run of the program and not the
    // making of links and lists.
    const auto started = std::chrono::steady_clock::now();
    const auto result = layout.Run({"--opencl"}, {{"OCL_ICD_VENDORS", no_platforms.path().toStdString()}}, 30s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.err, "GPU kernel verification failed: " + c.message + "\n") << c.name;
    EXPECT_LT(took, c.limit) << c.name;
  }
}

}  // namespace
}  // namespace orvane::gpu_check::test
