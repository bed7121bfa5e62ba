// Weight files are outside input: each broken file is refused with its exact text before any
// tensor data is read, and the ones that follow the container's rules load as written.

#include "orvane/neural_cfa/safetensors.h"

#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::nn {
namespace {

using orvane::testing::TempDir;

// Writes the length as eight bytes, lowest first, as the container stores it. A length of 10
// becomes 0A followed by seven zero bytes. Shifting keeps the result independent of the host's
// byte order.
std::string LengthBytes(uint64_t length) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return bytes;
}

// Copies the floats as they lie in memory, four bytes each. This matches the container's
// little-endian data on a little-endian host.
std::string FloatBytes(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}

// A file image: the header's length, the header, then the data section.
std::string Image(const std::string& header, const std::string& data = "") {
  // The length prefix always agrees with the header here. Cases that need a wrong length put
  // LengthBytes and a short text together themselves.
  return LengthBytes(header.size()) + header + data;
}

// Returns the text of whatever std::exception the load throws, including those of the JSON
// library, so callers can compare it exactly. A load that succeeds gives "(loaded)", which no
// expected refusal equals.
std::string Message(const std::filesystem::path& file) {
  try {
    LoadSafetensorsFile(file);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(loaded)";
}

// One broken file and the text it must produce. The name becomes the suffix of the test's name, so
// within one suite it must be unique and hold only letters, digits and underscores.
struct RefusedFile {
  const char* name;
  std::string bytes;
  std::string message;  // "{path}" stands for the file's path
};

class RefusedFiles : public ::testing::TestWithParam<RefusedFile> {};

// Writes the case's bytes to a new temporary directory and compares the complete text. A case
// without the placeholder therefore also shows that its message does not carry the path.
TEST_P(RefusedFiles, NameTheFault) {
  TempDir dir;
  const auto file = dir.write("w.safetensors", GetParam().bytes);
  std::string expected = GetParam().message;
  // 6 is the length of the placeholder itself. Only its first occurrence is replaced, so a message
  // can name the path once.
  if (const size_t at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, file.string());
  EXPECT_EQ(Message(file), expected);
}

// The members of a valid entry without its braces: two floats, 8 bytes. The case for cut data
// supplies only 7 bytes for it.
const std::string kTensorA = R"("dtype":"F32","shape":[2],"data_offsets":[0,8])";

// A header length must lie between 1 and 268435456 (256 MiB). One above that is refused as
// invalid. Exactly at the cap the length is accepted and the next check fails instead, since only
// two header bytes follow. That pair fixes the cap as inclusive. The length is judged before the
// file's size, so a huge claim is refused for its value and not for the missing bytes.
INSTANTIATE_TEST_SUITE_P(
    Container, RefusedFiles,
    ::testing::Values(
        RefusedFile{"seven_bytes", std::string(7, '\0'), "safetensors: truncated file (no header_len): {path}"},
        RefusedFile{"header_len_zero", LengthBytes(0) + "{}", "safetensors: invalid header_len=0 in {path}"},
        RefusedFile{"header_len_above_cap", LengthBytes(268435457) + "{}",
                    "safetensors: invalid header_len=268435457 in {path}"},
        RefusedFile{"header_len_at_cap", LengthBytes(268435456) + "{}",
                    "safetensors: truncated file (header incomplete): {path}"},
        RefusedFile{"header_cut_short", LengthBytes(10) + "{}",
                    "safetensors: truncated file (header incomplete): {path}"},
        RefusedFile{"header_array", Image("[1]"), "safetensors: header must be a JSON object"},
        RefusedFile{"metadata_array", Image(R"({"__metadata__":[]})"), "safetensors: __metadata__ must be an object"},
        RefusedFile{"metadata_number", Image(R"({"__metadata__":{"a":"x","n":1}})"),
                    "safetensors: __metadata__ value for 'n' is not a string"}),
    [](const auto& info) { return info.param.name; });

// Entries are checked in the order dtype, shape, offsets, then sizes, and many cases omit the
// later members to show it. 4294967296 x 4294967297 is 2^64 + 2^32 and overflows the element
// count. 4611686018427387904 is 2^62, which fits as a count but overflows when multiplied by 4
// bytes. 18446744073709551615 is 2^64 - 1, which reads as -1 when signed. An empty shape counts as
// 0 elements, not 1, so four bytes for it are a mismatch.
INSTANTIATE_TEST_SUITE_P(
    TensorEntries, RefusedFiles,
    ::testing::Values(
        RefusedFile{"entry_not_object", Image(R"({"t":1})"), "safetensors: tensor entry 't' must be an object"},
        RefusedFile{"dtype_missing", Image(R"({"t":{"shape":[],"data_offsets":[0,0]}})"),
                    "safetensors: tensor 't' missing dtype"},
        RefusedFile{"dtype_not_string", Image(R"({"t":{"dtype":0}})"), "safetensors: tensor 't' missing dtype"},
        RefusedFile{"dtype_f16", Image(R"({"t":{"dtype":"F16"}})"),
                    "safetensors: tensor 't' has unsupported dtype 'F16' (v1 requires F32)"},
        RefusedFile{"dtype_lower_case", Image(R"({"t":{"dtype":"f32"}})"),
                    "safetensors: tensor 't' has unsupported dtype 'f32' (v1 requires F32)"},
        RefusedFile{"shape_missing", Image(R"({"t":{"dtype":"F32"}})"), "safetensors: tensor 't' missing shape array"},
        RefusedFile{"shape_not_array", Image(R"({"t":{"dtype":"F32","shape":2}})"),
                    "safetensors: tensor 't' missing shape array"},
        RefusedFile{"shape_float", Image(R"({"t":{"dtype":"F32","shape":[2.0]}})"),
                    "safetensors: tensor 't' has non-integer shape element"},
        RefusedFile{"shape_negative", Image(R"({"t":{"dtype":"F32","shape":[-1]}})"),
                    "safetensors: tensor 't' has negative shape element"},
        RefusedFile{"shape_negative_as_signed", Image(R"({"t":{"dtype":"F32","shape":[18446744073709551615]}})"),
                    "safetensors: tensor 't' has negative shape element"},
        RefusedFile{"offsets_missing", Image(R"({"t":{"dtype":"F32","shape":[1]}})"),
                    "safetensors: tensor 't' missing data_offsets [start, end]"},
        RefusedFile{"offsets_one", Image(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0]}})"),
                    "safetensors: tensor 't' missing data_offsets [start, end]"},
        RefusedFile{"offsets_float", Image(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[1.0,5.0]}})"),
                    "safetensors: tensor 't' data_offsets must be integers"},
        RefusedFile{"offsets_inverted", Image(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})"),
                    "safetensors: tensor 't' has inverted data_offsets"},
        RefusedFile{"product_overflow",
                    Image(R"({"t":{"dtype":"F32","shape":[4294967296,4294967297],"data_offsets":[0,0]}})"),
                    "safetensors: shape product overflow"},
        RefusedFile{"byte_size_overflow",
                    Image(R"({"t":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,0]}})"),
                    "safetensors: tensor byte size overflow"},
        RefusedFile{"scalar_with_bytes", Image(R"({"t":{"dtype":"F32","shape":[],"data_offsets":[0,4]}})", "abcd"),
                    "safetensors: tensor 't' byte size 4 does not match F32 shape product 0"},
        RefusedFile{"empty_extent_with_bytes",
                    Image(R"({"t":{"dtype":"F32","shape":[2,0,3],"data_offsets":[0,4]}})", "abcd"),
                    "safetensors: tensor 't' byte size 4 does not match F32 shape product 0"},
        // The first fault in the text ends the reading: later members are neither read nor able
        // to mend it under the same name.
        RefusedFile{"first_fault_in_the_text_reported",
                    Image(R"({"b":{"dtype":"F16"},"a":{"dtype":"F32","shape":[1],"data_offsets":[0,8]}})"),
                    "safetensors: tensor 'b' has unsupported dtype 'F16' (v1 requires F32)"},
        RefusedFile{"fault_before_its_repeat",
                    Image(R"({"t":{"dtype":"F16"},"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", "abcd"),
                    "safetensors: tensor 't' has unsupported dtype 'F16' (v1 requires F32)"},
        RefusedFile{"fault_before_a_syntax_error", Image(R"({"t":1,)"),
                    "safetensors: tensor entry 't' must be an object"}),
    [](const auto& info) { return info.param.name; });

// 1073741825 floats take 4294967300 bytes, four above the 4 GiB cap. One float fewer lands exactly
// on the cap and passes it, so that file fails only because its data is missing. Neither file
// holds any data, so the cap is checked before the file's actual length. In the last case two
// tensors of 16 bytes ask for 32 bytes from a section of 16.
INSTANTIATE_TEST_SUITE_P(
    DataSection, RefusedFiles,
    ::testing::Values(RefusedFile{"above_four_gib",
                                  Image(R"({"t":{"dtype":"F32","shape":[1073741825],"data_offsets":[0,4294967300]}})"),
                                  "safetensors: data section exceeds safety cap in {path}"},
                      RefusedFile{"exactly_four_gib_passes_the_cap",
                                  Image(R"({"t":{"dtype":"F32","shape":[1073741824],"data_offsets":[0,4294967296]}})"),
                                  "safetensors: truncated file (tensor data incomplete): {path}"},
                      RefusedFile{"data_cut_short", Image("{" + std::string("\"t\":{") + kTensorA + "}}", "1234567"),
                                  "safetensors: truncated file (tensor data incomplete): {path}"},
                      // The same 16 bytes named over and over would copy far more than the file holds.
                      RefusedFile{
                          "repeated_range_beyond_data_section",
                          Image(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]},)"
                                R"("b":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})",
                                std::string(16, 'x')),
                          "safetensors: tensors copy more bytes than the data section holds (16 bytes) in {path}"}),
    [](const auto& info) { return info.param.name; });

// The format nests three deep (header, entry, shape or offsets); anything deeper is refused
// as soon as it opens, before the rest of the text is looked at.
INSTANTIATE_TEST_SUITE_P(
    Nesting, RefusedFiles,
    ::testing::Values(
        RefusedFile{"nested_shape_element", Image(R"({"t":{"dtype":"F32","shape":[[1]],"data_offsets":[0,4]}})"),
                    "safetensors: JSON header nests deeper than 3 levels"},
        RefusedFile{"nested_metadata_value", Image(R"({"__metadata__":{"a":{"b":{}}}})"),
                    "safetensors: JSON header nests deeper than 3 levels"},
        RefusedFile{"deep_before_syntax_error", Image(std::string(4096, '[')),
                    "safetensors: JSON header nests deeper than 3 levels"},
        RefusedFile{"three_deep_is_not_an_object", Image("[[[]]]"), "safetensors: header must be a JSON object"},
        RefusedFile{"number_too_large", Image(R"({"t":{"dtype":"F32","x":1e999}})"),
                    "[json.exception.out_of_range.406] number overflow parsing '1e999'"}),
    [](const auto& info) { return info.param.name; });

TEST(SafetensorsLoad, MissingFileCannotBeOpened) {
  TempDir dir;
  EXPECT_EQ(Message(dir.path() / "absent.safetensors"),
            "safetensors: cannot open file: " + (dir.path() / "absent.safetensors").string());
}

// Opening a FIFO for reading normally blocks until a writer appears, so a loader that tried it
// would hang here instead of failing. The file type has to be checked before the open. A directory
// gets the same text as a missing file.
TEST(SafetensorsLoad, FifoIsNotOpened) {
  TempDir dir;
  const auto fifo = dir.path() / "w.safetensors";
  orvane::testing::make_fifo(fifo);
  EXPECT_EQ(Message(fifo), "safetensors: cannot open file: " + fifo.string());
  EXPECT_EQ(Message(dir.path()), "safetensors: cannot open file: " + dir.path().string());
}

// On Linux ru_maxrss is given in KiB. It is the highest resident size the process has reached and
// does not fall when memory is freed, so callers compare two readings instead of using one.
long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// 16 MiB headers that would cost gigabytes as a tree, or as one stored fault per entry: a tree
// of '[' is refused at the fourth, faulty entries at the first, so each costs about its text.
TEST(SafetensorsLoad, HugeHeadersAreRefusedWithoutBuildingThem) {
  // 16 MiB is well under the 256 MiB header cap, so the length check lets these headers through
  // and the parser itself has to stop early.
  constexpr std::size_t kSize = std::size_t{16} << 20;
  std::string faulty_entries = "{";
  // Appends members such as "k0":{} until the text reaches the size. Each one lacks a dtype, so a
  // loader that gathered faults would store one for every entry.
  for (std::size_t i = 0; faulty_entries.size() < kSize; ++i) {
    faulty_entries += "\"k" + std::to_string(i) + "\":{},";
  }
  // The last member has no trailing comma, so the text is valid JSON. The refusal can then come
  // only from the first entry and not from a syntax error.
  faulty_entries += "\"end\":{}}";
  const struct {
    const char* name;
    std::string header;
    const char* message;
  } cases[] = {
      {"deep", std::string(kSize, '['), "safetensors: JSON header nests deeper than 3 levels"},
      {"faulty entries", std::move(faulty_entries), "safetensors: tensor 'k0' missing dtype"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.write("w.safetensors", Image(c.header));
    // Read after the file is written, so the strings built for the image are already part of the
    // peak and are not charged to the load.
    const long before = PeakResidentKiB();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Message(file), c.message) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
    // 64 MiB of growth allows a few copies of the 16 MiB text but not a parsed tree of it.
    EXPECT_LT(PeakResidentKiB() - before, 64 * 1024) << c.name << ": KiB beyond the peak before";
  }
}

// The first t points at bytes 0 to 4, which hold 1.5, and the second at 4 to 8, which hold 2.5.
// The second must replace the first completely. Its unknown members contain an object and an
// array, so skipping a member means skipping everything nested in it. Repeated metadata keys
// follow the same rule, and there the value that is replaced is not even a string.
TEST(SafetensorsLoad, OtherMembersOfAnEntryAreIgnoredAndTheLastOfARepeatedKeyCounts) {
  TempDir dir;
  const auto map = LoadSafetensorsFile(dir.write(
      "w.safetensors", Image(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                             R"("t":{"dtype":"F32","note":{"k":1},"more":[1,"x"],"shape":[1],"data_offsets":[4,8]},)"
                             R"("__metadata__":{"v":1,"v":"bayer"}})",
                             FloatBytes({1.5f, 2.5f}))));
  EXPECT_EQ(map.RequireF32Tensor("t", {1}).data, std::vector<float>{2.5f});
  EXPECT_EQ(map.metadata("v"), "bayer");
}

// A header is bounded in entries (members and metadata pairs) as well as in bytes.
TEST(SafetensorsLoad, EntriesBeyondTheBoundAreRefused) {
  // Repeats the loader's limit, which also appears as a number in the refusal text below. The two
  // have to change together.
  constexpr std::size_t kBound = 65536;
  // Builds a header with the given number of tensors. Their shapes are empty and their ranges are
  // [0,0], so no data section is needed and only the entry count matters.
  const auto tensors = [](std::size_t count) {
    std::string header = "{";
    for (std::size_t i = 0; i < count; ++i) {
      header += "\"t" + std::to_string(i) + R"(":{"dtype":"F32","shape":[],"data_offsets":[0,0]},)";
    }
    // Turns the trailing comma into the closing brace. The count must be at least 1, or the
    // opening brace would be overwritten.
    header.back() = '}';
    return header;
  };
  const auto metadata = [](std::size_t count) {
    std::string header = R"({"__metadata__":{)";
    for (std::size_t i = 0; i < count; ++i) {
      header += "\"m" + std::to_string(i) + "\":\"\",";
    }
    // Closes the metadata object in place of the last comma. The return adds the brace of the
    // header itself.
    header.back() = '}';
    return header + "}";
  };
  TempDir dir;
  // Exactly 65536 tensors still load, so the bound is inclusive. The next file has one more and is
  // refused.
  EXPECT_EQ(LoadSafetensorsFile(dir.write("a.safetensors", Image(tensors(kBound)))).tensors().size(), kBound);
  const std::string refusal = "safetensors: JSON header holds more than 65536 entries";
  EXPECT_EQ(Message(dir.write("b.safetensors", Image(tensors(kBound + 1)))), refusal);
  // 65536 pairs plus the __metadata__ member make 65537 entries.
  EXPECT_EQ(Message(dir.write("c.safetensors", Image(metadata(kBound)))), refusal);  // with the member itself
  // 65535 pairs plus the member make 65536, the largest count that passes.
  EXPECT_EQ(Message(dir.write("d.safetensors", Image(metadata(kBound - 1)))), "(loaded)");
}

// The text ends after the colon, so the parser meets the end of input where a value should be.
// Only the loader's own prefix and the words "parse error" are checked, because the rest of the
// wording belongs to the JSON library.
TEST(SafetensorsLoad, InvalidJsonCarriesTheParserText) {
  TempDir dir;
  const std::string message = Message(dir.write("w.safetensors", Image("{\"a\":")));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(message.rfind("safetensors: invalid JSON header: ", 0), 0u) << message;
  EXPECT_NE(message.find("parse error"), std::string::npos) << message;
}

// A file without tensors is valid: neither an empty tensor list nor a missing data section is a
// fault.
TEST(SafetensorsLoad, MetadataOnlyGivesNoTensors) {
  TempDir dir;
  const auto map = LoadSafetensorsFile(dir.write("w.safetensors", Image(R"({"__metadata__":{"variant":"bayer"}})")));
  EXPECT_TRUE(map.tensors().empty());
  EXPECT_EQ(map.metadata("variant"), "bayer");
  // An unknown key gives a view with null data and length 0 and does not throw. Callers must not
  // pass its data pointer on as a C string.
  const std::string_view absent = map.metadata("absent");
  EXPECT_EQ(absent.data(), nullptr);
  EXPECT_EQ(absent.size(), 0u);
}

// Offsets count from the start of the data section, not of the file. Bytes 4 to 20 give a the
// floats 1.5 to 4.5, and bytes 12 to 20 give b the floats 3.5 and 4.5. The leading -1 belongs to
// no tensor and must appear in neither.
TEST(SafetensorsLoad, ValuesComeFromTheirRangesOfTheDataSection) {
  TempDir dir;
  const std::string header = R"({"__metadata__":{"k":"v"},"a":{"dtype":"F32","shape":[2,2],"data_offsets":[4,20]},)"
                             R"("b":{"dtype":"F32","shape":[2],"data_offsets":[12,20],"extra":[1]},)"
                             R"("empty":{"dtype":"F32","shape":[],"data_offsets":[0,0]},)"
                             R"("zero":{"dtype":"F32","shape":[2,0,3],"data_offsets":[20,20]}})";
  // The ranges of a and b overlap; the data section is long enough for both copies.
  const std::string data = FloatBytes({-1.0f, 1.5f, 2.5f, 3.5f, 4.5f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f});
  const auto map = LoadSafetensorsFile(dir.write("w.safetensors", Image(header, data)));

  // Stops the test if the count is wrong. Both zero-element tensors are counted, since they are
  // kept in the map although they hold no data.
  ASSERT_EQ(map.tensors().size(), 4u);
  const auto& a = map.RequireF32Tensor("a", {2, 2});
  EXPECT_EQ(a.name, "a");
  // 0 is the code for F32. RequireF32Tensor refuses a tensor with code 1 as not F32.
  EXPECT_EQ(a.dtype, 0);
  EXPECT_EQ(a.data, (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f}));
  EXPECT_EQ(map.RequireF32Tensor("b", {2}).data, (std::vector<float>{3.5f, 4.5f}));
  // An empty shape passes the shape check with an empty expectation, and its data is empty rather
  // than one float.
  EXPECT_TRUE(map.RequireF32Tensor("empty", {}).data.empty());
  // One extent of 0 makes the product 2 x 0 x 3 = 0, so the empty range [20,20] fits it.
  EXPECT_EQ(map.RequireF32Tensor("zero", {2, 0, 3}).numel(), 0u);
  EXPECT_EQ(map.metadata("k"), "v");
}

// Bytes read by this process so far, as the kernel counts them.
uint64_t ProcessReadBytes() {
  // Linux lists its I/O counters here as pairs of a name and a number. rchar counts the bytes
  // returned by read calls even when they come from the page cache, so a file written a moment ago
  // is still counted.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  // Reached when the counter cannot be found, for example where this file does not exist.
  return 0;
}

// The only tensor ends at byte 4 of the data section. A loader that read the whole file would add
// more than 64 MiB to the counter, while one that stops at the furthest end offset adds little
// more than the header.
TEST(SafetensorsLoad, BytesAfterTheFurthestTensorAreNeverRead) {
  TempDir dir;
  const std::string header = R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
  const auto file = dir.write("w.safetensors", Image(header, FloatBytes({7.0f})));
  std::filesystem::resize_file(file, std::filesystem::file_size(file) + (64u << 20));  // a 64 MiB sparse tail

  // The two readings enclose just the load, so writing and extending the file are not counted.
  const uint64_t before = ProcessReadBytes();
  const auto map = LoadSafetensorsFile(file);
  const uint64_t read = ProcessReadBytes() - before;
  EXPECT_EQ(map.RequireF32Tensor("t", {1}).data, std::vector<float>{7.0f});
  // The limit is 1 MiB and not the exact size, because the counter covers the whole process,
  // including the read of the counter file itself and any buffering in the loader.
  EXPECT_LT(read, 1u << 20);
}

// The tensors share bytes 4 to 8. Together they copy 8 + 8 = 16 bytes, exactly what the data
// section holds, so the limit on copied bytes is inclusive. The furthest range ends at 12, and it
// is the fourth float, used by no tensor, that makes room for the repeated bytes.
TEST(SafetensorsLoad, OverlappingRangesWithinTheDataSectionLoad) {
  TempDir dir;
  const std::string header = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                             R"("b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})";
  const auto map = LoadSafetensorsFile(dir.write("w.safetensors", Image(header, FloatBytes({1, 2, 3, 4}))));
  EXPECT_EQ(map.RequireF32Tensor("a", {2}).data, (std::vector<float>{1, 2}));
  EXPECT_EQ(map.RequireF32Tensor("b", {2}).data, (std::vector<float>{2, 3}));
}

// The same image rules without a file. The second argument is a label that takes the place of the
// path. Seven bytes are too few for the length prefix, so that call must throw before it looks for
// a header.
TEST(SafetensorsLoad, InMemoryImageFollowsTheSameRules) {
  EXPECT_THROW(LoadSafetensorsBytes(std::string(7, '\0'), "mem"), std::runtime_error);
  const auto map = LoadSafetensorsBytes(
      Image(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", FloatBytes({2.0f})), "mem");
  EXPECT_EQ(map.RequireF32Tensor("t", {1}).data, std::vector<float>{2.0f});
}

// Gives the refusal text, or "(found)" when the tensor is returned. Only std::runtime_error is
// caught, so an exception of another kind escapes and fails the test.
std::string RequireMessage(const SafetensorsTensorMap& map, std::string_view name,
                           std::initializer_list<int64_t> shape) {
  try {
    map.RequireF32Tensor(name, shape);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(found)";
}

// InsertTensor takes tensors as they are given, even one whose data does not fit its shape, so
// RequireF32Tensor is where they are checked. Each refused request has a single fault, which ties
// each text to one check.
TEST(RequireF32Tensor, RefusesWhatTheNetworkCannotUse) {
  SafetensorsTensorMap map;
  map.InsertTensor({"w", 0, {4, 3, 2}, std::vector<float>(24, 0.0f)});
  // Shape and length are right here, so only the dtype code can cause the refusal.
  map.InsertTensor({"half", 1, {2}, std::vector<float>(2, 0.0f)});
  // Five floats for a shape of 2 x 3 = 6. The requested shape matches, so only the length check is
  // left to fail.
  map.InsertTensor({"short", 0, {2, 3}, std::vector<float>(5, 0.0f)});

  EXPECT_EQ(RequireMessage(map, "absent", {1}), "RequireF32Tensor: key not found: absent");
  EXPECT_EQ(RequireMessage(map, "half", {2}), "RequireF32Tensor: tensor 'half' is not F32");
  // The first three extents agree and only the rank differs, so a comparison that stopped at the
  // shorter shape would let this through.
  EXPECT_EQ(RequireMessage(map, "w", {4, 3, 2, 2}),
            "RequireF32Tensor: tensor 'w' shape mismatch; got [4, 3, 2], expected [4, 3, 2, 2]");
  EXPECT_EQ(RequireMessage(map, "short", {2, 3}),
            "RequireF32Tensor: tensor 'short' data length does not match shape product");
  // The same tensor with its true shape, 4 x 3 x 2 = 24 floats, is accepted, so the refusal above
  // came from the requested shape alone.
  EXPECT_EQ(RequireMessage(map, "w", {4, 3, 2}), "(found)");
}

}  // namespace
}  // namespace orvane::nn
