/*
 * Pins down the preview diagnostic types: the texts of their enumeration numbers, the defaults of
 * fresh records, field positions in memory, copy and move behaviour, and the reset of a time
 * window. The name tests cast raw numbers to the enumerations, so renumbering an enumerator shows
 * up as a wrong text. The tests build their values locally and share no state, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane/diag/preview_types.h"

namespace orvane::diag {
namespace {

// The value is a raw byte rather than an enumerator, so a table can also hold numbers that no
// enumerator has.
struct NameCase {
  uint8_t value;
  const char* text;
};

// Every listed value plus the first unlisted ones, which fall to the default text.
TEST(PreviewNames, PassKinds) {
  // 11 is a gap inside the range: it gives the default text although 10 and 12 have names. 255 is
  // the largest value a byte can hold.
  const std::vector<NameCase> cases = {
      {0, "UploadRaw"},          {1, "UploadRgb"},     {2, "Linearize"},
      {3, "CfaClamp"},           {4, "Demosaic"},      {5, "HighlightRecover"},
      {6, "InverseCamMulPack"},  {7, "Lens"},          {8, "GeometryResample"},
      {9, "CameraToAp1"},        {10, "MaskEvaluate"}, {11, "Unknown"},
      {12, "PrimaryColorGrade"}, {13, "Drt"},          {14, "MaskUnion"},
      {15, "DiffusionFilter"},   {16, "DisplayToAp1"}, {17, "Unknown"},
      {255, "Unknown"}};
  for (const NameCase& c : cases) {
    // EXPECT_STREQ compares characters, not pointers. The unary plus promotes the byte to int, so
    // a failure prints 11 and not the control character with that code.
    EXPECT_STREQ(PreviewPassKindName(static_cast<PreviewPassKind>(c.value)), c.text) << +c.value;
  }
}

TEST(PreviewNames, SubStageKinds) {
  // Case matters in the comparison: the default here is "unknown" in lower case, while the pass
  // kinds fall back to "Unknown".
  const std::vector<NameCase> cases = {{0, "Upload"},
                                       {1, "Linearize"},
                                       {2, "CfaClamp"},
                                       {3, "Demosaic"},
                                       {4, "HighlightRecover"},
                                       {5, "InverseCamMulPack"},
                                       {6, "Lens"},
                                       {7, "pointwise"},
                                       {8, "neighborhood"},
                                       {9, "llf_extract"},
                                       {10, "llf_pyramid"},
                                       {11, "llf_remap"},
                                       {12, "llf_select"},
                                       {13, "llf_collapse"},
                                       {14, "llf_apply"},
                                       {15, "llf_sample_canonical"},
                                       {16, "mix"},
                                       {17, "dng_warp"},
                                       {18, "unknown"},
                                       {255, "unknown"}};
  for (const NameCase& c : cases) {
    EXPECT_STREQ(PreviewSubStageKindName(static_cast<PreviewSubStageKind>(c.value)), c.text)
        << +c.value;
  }
}

TEST(PreviewNames, SmallEnumerations) {
  // These four enumerations have no "unknown" text. An unlisted number gets the text of value 0,
  // so role 3 reads "InteractivePrimary" and resolution 4 reads "FULL".
  const std::vector<NameCase> roles = {
      {0, "InteractivePrimary"}, {1, "QualityBase"}, {2, "DetailPatch"}, {3, "InteractivePrimary"}};
  for (const NameCase& c : roles) {
    EXPECT_STREQ(PreviewFrameRoleName(static_cast<PreviewFrameRole>(c.value)), c.text) << +c.value;
  }
  const std::vector<NameCase> resolutions = {
      {0, "FULL"}, {1, "HALF"}, {2, "QUARTER"}, {3, "EIGHTH"}, {4, "FULL"}};
  for (const NameCase& c : resolutions) {
    EXPECT_STREQ(PreviewDecodeResName(static_cast<PreviewDecodeRes>(c.value)), c.text) << +c.value;
  }
  const std::vector<NameCase> cfa = {{0, "Bayer"}, {1, "XTrans"}, {2, "DirectRgb"}, {3, "Bayer"}};
  for (const NameCase& c : cfa) {
    EXPECT_STREQ(PreviewCfaKindName(static_cast<PreviewCfaKind>(c.value)), c.text) << +c.value;
  }
  const std::vector<NameCase> methods = {
      {0, "legacy"}, {1, "neural_engine"}, {2, "legacy"}, {200, "legacy"}};
  for (const NameCase& c : methods) {
    EXPECT_STREQ(PreviewDemosaicMethodName(static_cast<PreviewDemosaicMethod>(c.value)), c.text)
        << +c.value;
  }
}

TEST(PreviewRecords, Defaults) {
  EXPECT_EQ(PreviewSubStageRecord{}.kind, PreviewSubStageKind::Pointwise);
  EXPECT_EQ(PreviewPassRecord{}.kind, PreviewPassKind::UploadRaw);

  // A const object without an initialiser compiles only if its type supplies its own defaults, so
  // this declaration is itself part of the test.
  const PreviewRequestRecord record;
  EXPECT_EQ(record.request_id, 0u);
  EXPECT_EQ(record.presented_ns, 0);
  EXPECT_FALSE(record.dropped);
  EXPECT_FALSE(record.has_develop);
  EXPECT_TRUE(record.label.empty());
  EXPECT_TRUE(record.passes.empty());
  // Walks the whole array, so slots added later are checked too.
  for (int64_t slot : record.cpu_stage_ns) {
    EXPECT_EQ(slot, 0);
  }

  const PreviewGpuSampleTarget target;
  EXPECT_EQ(target.request_id, 0u);
  EXPECT_FALSE(target.valid);
}

TEST(PreviewRecords, LayoutsMatchTheEditorsWords) {
  PreviewResourceSnapshot snapshot;
  // Views the snapshot as 64-bit words and compares addresses only; no field is read. Word 4 is
  // byte 32 and word 13 is byte 104, so a field inserted earlier shifts the later ones and fails
  // here.
  const auto* words = reinterpret_cast<const uint64_t*>(&snapshot);
  EXPECT_EQ(&snapshot.texture_bytes, words + 0);
  EXPECT_EQ(&snapshot.allocations, words + 4);
  EXPECT_EQ(&snapshot.peak_bytes, words + 5);
  EXPECT_EQ(&snapshot.scene_work_bytes, words + 13);
  EXPECT_EQ(&snapshot.scene_work_allocations, words + 15);

  PreviewDevelopDecodeParams params;
  // Counts in bytes because the fields differ in size: width at 16 and height at 20 leave four
  // bytes for width.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&params);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&params.cfa_kind), bytes + 1);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&params.demosaic_method), bytes + 2);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&params.width), bytes + 16);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&params.height), bytes + 20);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&params.layout), bytes + 33);
}

TEST(PreviewRecords, CopyIsDeepAndMoveEmptiesTheSource) {
  PreviewRequestRecord original;
  original.label = "a label long enough to live on the heap";
  original.reason = "a reason long enough to live on the heap too";
  original.passes.resize(2);
  original.passes[1].label = "pass";
  original.passes[1].sub_stages.resize(3);
  original.passes[1].sub_stages[2].cpu_ns = 7;

  // The edits go into the nested vectors. If the copy shared storage at either level, the original
  // would read 8 instead of 7.
  PreviewRequestRecord copy = original;
  copy.passes[1].sub_stages[2].cpu_ns = 8;
  copy.passes[1].label = "changed";
  EXPECT_EQ(original.passes[1].sub_stages[2].cpu_ns, 7);
  EXPECT_EQ(original.passes[1].label, "pass");

  PreviewRequestRecord moved = std::move(original);
  EXPECT_EQ(moved.passes.size(), 2u);
  EXPECT_EQ(moved.passes[1].sub_stages.size(), 3u);
  // The standard promises an empty source for a move-constructed vector but leaves a moved-from
  // string unspecified, so the string checks ask for more than std::string guarantees.
  EXPECT_TRUE(original.label.empty());   // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(original.reason.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(original.passes.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(PreviewWindowAccum, ResetStartsAFreshWindowNow) {
  PreviewWindowAccum window;
  // Every member checked below first gets a value it must not keep, so a member that Reset forgets
  // is noticed.
  window.e2e_ns = {1, 2};
  window.presented = 3;
  window.stale = 4;
  window.slowest = PreviewRequestRecord{};
  window.slowest_e2e_ns = 99;
  window.has_records = true;
  // An hour back puts the old start clearly before the reading below; a start left untouched then
  // fails the last check.
  window.window_start -= std::chrono::hours(1);

  const auto before = std::chrono::steady_clock::now();
  window.Reset();
  EXPECT_TRUE(window.e2e_ns.empty());
  EXPECT_EQ(window.presented, 0u);
  EXPECT_EQ(window.stale, 0u);
  EXPECT_FALSE(window.slowest.has_value());
  // The cleared value is -1, which stays distinct from a measured time of 0 ns.
  EXPECT_EQ(window.slowest_e2e_ns, -1);
  EXPECT_FALSE(window.has_records);
  // Equality is allowed because two readings of the steady clock can fall on the same tick.
  EXPECT_GE(window.window_start, before);
}

}  // namespace
}  // namespace orvane::diag
