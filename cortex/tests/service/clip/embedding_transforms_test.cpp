// Output rows to returned embeddings: the three transforms, the vector checks and the row
// checks on a real output tensor.

#include "service/clip/embedding_transforms.h"
#include "tests/support/clip_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace orvane::cortex::service::clip {
namespace {

using testing::vector_length;

// Runs hand-built rows and ONNX Runtime tensors through apply_embedding_transform and
// check_embedding_rows, and compares the returned values, lengths and error texts. The rows mostly
// come from ramp, which counts up from a start value so that each position holds its own number
// and a shifted or wrongly cut row shows. outputs_of wraps a float buffer of the caller as a named
// session output, and the row tests read it back through a layout, mostly kLayout with four values
// a row. Results are tested with ok() before their value or error is read.
embedding::Embedding ramp(std::size_t n, float start = 1.0f) {
  embedding::Embedding v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(EmbeddingTransform, RefusalsByName) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  embedding::Embedding zeros(512, 0.0f);
  // Index 100 lies inside the 512 values that truncation keeps, so the NaN must be refused; the
  // truncation test puts one at index 700, where it is cut away.
  embedding::Embedding nan_kept = ramp(1024);
  nan_kept[100] = nan;
  // The infinity sits in the last slot, so a finiteness check that stops one value early would let
  // it through. It is paired with identity, which therefore has to check its values as well.
  embedding::Embedding inf_row = ramp(512);
  inf_row[511] = -inf;
  // The row's own length is set apart from the native one, so 511 values can meet a native 512.
  // Output 0 under truncation leaves an empty row, whose norm is zero, hence the same message as
  // for the row of zeros.
  struct Case {
    std::uint32_t output, native;
    const char* transform;
    embedding::Embedding row;
    const char* message;
  } cases[] = {
      {512, 512, "l2_normalize", ramp(511),
       "unexpected native embedding length 511, expected 512 for profile p"},
      {256, 512, "identity", ramp(512),
       "transformed embedding length 512, expected 256 for profile p"},
      {256, 512, "l2_normalize", ramp(512),
       "profile p uses l2_normalize but output dim 256 differs from native dim 512"},
      {768, 512, "matryoshka_truncate_then_l2_normalize", ramp(512),
       "profile p cannot truncate native dim 512 to larger output dim 768"},
      {512, 512, "L2_normalize", ramp(512),
       "profile p requests unsupported embedding transform L2_normalize"},
      {512, 512, "", ramp(512), "profile p requests unsupported embedding transform "},
      {512, 512, "l2_normalize", zeros, "embedding norm is zero"},
      {0, 512, "matryoshka_truncate_then_l2_normalize", ramp(512), "embedding norm is zero"},
      {512, 1024, "matryoshka_truncate_then_l2_normalize", nan_kept,
       "embedding contains non-finite values"},
      {512, 512, "identity", inf_row, "embedding contains non-finite values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = apply_embedding_transform("p", c.output, c.native, c.transform, c.row);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(EmbeddingTransform, EveryTransformEndsAtUnitLength) {
  // The values 1 to 512 have a length of about 6698.5, so identity cannot be a plain copy here: it
  // has to normalise too.
  for (const char* transform : {"identity", "l2_normalize"}) {
    auto row = apply_embedding_transform("p", 512, 512, transform, ramp(512));
    ASSERT_TRUE(row.ok()) << transform;
    EXPECT_EQ(row->size(), 512u);
    EXPECT_NEAR(vector_length(*row), 1.0, 1e-6);
  }
  // 3, 4 -> 0.6, 0.8 exactly as the 64-bit quotient rounds.
  auto simple =
      apply_embedding_transform("p", 2, 2, "l2_normalize", embedding::Embedding{3.0f, -4.0f});
  ASSERT_TRUE(simple.ok());
  // The length is sqrt(9 + 16) = 5, and the minus sign stays with its value.
  EXPECT_EQ(*simple, (embedding::Embedding{0.6f, -0.8f}));
}

TEST(EmbeddingTransform, TruncationKeepsTheLeadingValuesOnly) {
  embedding::Embedding row = ramp(1024);
  row[700] = std::numeric_limits<float>::quiet_NaN();  // cut away, so it does not count
  auto cut =
      apply_embedding_transform("p", 512, 1024, "matryoshka_truncate_then_l2_normalize", row);
  ASSERT_TRUE(cut.ok()) << cut.error().message;
  ASSERT_EQ(cut->size(), 512u);
  EXPECT_NEAR(vector_length(*cut), 1.0, 1e-6);
  // The norm is taken over the kept 512 values, about 6698.5. Normalising all 1024 first would
  // divide by about 18932.5 and make both values below too small.
  const double norm = vector_length(ramp(512));
  EXPECT_FLOAT_EQ((*cut)[0], static_cast<float>(1.0 / norm));
  EXPECT_FLOAT_EQ((*cut)[511], static_cast<float>(512.0 / norm));

  // An output as long as the native row is the upper limit of truncation: nothing is cut, and only
  // a larger output, such as 768 from 512, is refused.
  auto whole = apply_embedding_transform("p", 1024, 1024, "matryoshka_truncate_then_l2_normalize",
                                         ramp(1024));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 1024u);
}

// Outputs over caller memory, as a session run would hand them back.
SessionOutputs outputs_of(const char* name, std::vector<float>& values,
                          std::vector<std::int64_t> shape) {
  // CreateTensor over a caller's buffer does not copy the data, so values must outlive the
  // returned outputs and must not be resized meanwhile. The shape may go at return, since the
  // tensor keeps its own dimensions.
  auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  SessionOutputs outputs;
  // Name and value are pushed together so that both sit at the same index.
  outputs.names.push_back(name);
  outputs.values.push_back(Ort::Value::CreateTensor<float>(memory, values.data(), values.size(),
                                                           shape.data(), shape.size()));
  return outputs;
}

// Output and native length are equal because l2_normalize refuses a layout where they differ.
const EmbeddingLayout kLayout{"p", 4, 4, "l2_normalize"};

TEST(EmbeddingRows, RowsComeBackInOrderAndNormalised) {
  // Three rows of four with lengths 5, 13 and 2. As the lengths differ, a norm computed over the
  // whole batch or carried over from another row would give wrong values.
  std::vector<float> values{3, 4, 0, 0, 0, 0, 5, 12, 1, 1, 1, 1};
  auto outputs = outputs_of("emb", values, {3, 4});
  auto rows = check_embedding_rows(kLayout, outputs, "emb", 3, "image");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (embedding::Embedding{0.6f, 0.8f, 0.0f, 0.0f}));
  EXPECT_FLOAT_EQ((*rows)[1][3], 12.0f / 13.0f);
  EXPECT_EQ((*rows)[2], (embedding::Embedding{0.5f, 0.5f, 0.5f, 0.5f}));
  // Only the total count is checked, not the shape.
  auto flat = outputs_of("emb", values, {12});
  EXPECT_TRUE(check_embedding_rows(kLayout, flat, "emb", 3, "image").ok());
}

TEST(EmbeddingRows, Refusals) {
  std::vector<float> values(8, 1.0f);
  auto outputs = outputs_of("emb", values, {2, 4});
  // The tensor exists but under the name "emb", so the lookup by name has to fail; the kind passed
  // last, "text", appears in the message.
  auto missing = check_embedding_rows(kLayout, outputs, "other", 2, "text");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "missing text output tensor other");

  // Three rows of four need 12 values and the tensor has 8, although it is a well-formed batch of
  // two.
  auto short_output = check_embedding_rows(kLayout, outputs, "emb", 3, "text");
  ASSERT_FALSE(short_output.ok());
  EXPECT_EQ(short_output.error().message, "unexpected text embedding output length 8, expected 12");

  // The first row is already of unit length and the second is all zeros: one bad row refuses the
  // whole batch.
  std::vector<float> zero_second{1, 0, 0, 0, 0, 0, 0, 0};
  auto with_zero = outputs_of("emb", zero_second, {2, 4});
  auto zero = check_embedding_rows(kLayout, with_zero, "emb", 2, "image");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, "embedding norm is zero");

  // Count and shape are right for two rows, which leaves the element type as the only ground for
  // refusal.
  std::vector<double> doubles(8, 1.0);
  const std::vector<std::int64_t> shape{2, 4};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  SessionOutputs wrong_type;
  wrong_type.names.push_back("emb");
  wrong_type.values.push_back(Ort::Value::CreateTensor<double>(
      memory, doubles.data(), doubles.size(), shape.data(), shape.size()));
  auto extracted = check_embedding_rows(kLayout, wrong_type, "emb", 2, "image");
  ASSERT_FALSE(extracted.ok());
  EXPECT_EQ(extracted.error().message,
            "failed to extract image output tensor: the output tensor holds Float64 values, not "
            "Float32");
}

TEST(EmbeddingRows, TheSpecifiedTextBatchMismatch) {
  // Two rows of 512 make 1024 values, while the three texts asked for need 3 * 512 = 1536.
  std::vector<float> values(2 * 512, 0.5f);
  auto outputs = outputs_of("text_embeds", values, {2, 512});
  const EmbeddingLayout layout{"p", 512, 512, "l2_normalize"};
  auto rows = check_embedding_rows(layout, outputs, "text_embeds", 3, "text");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message, "unexpected text embedding output length 1024, expected 1536");
}

}  // namespace
}  // namespace orvane::cortex::service::clip
