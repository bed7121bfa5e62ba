// A path text becomes a path whose last component is the real last name, or a refusal that
// names the field; a NUL byte never reaches a system call that would cut the text at it.

#include "base/request_path.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::cortex::base {
namespace {

using namespace std::string_literals;

// Only trailing separators and single dots go. A final ".." stays, because what it names depends
// on links in the path, and names such as ".p" and "p." are left whole.
TEST(RequestPath, TrailingSeparatorsAndDotsAreDropped) {
  struct Case {
    std::string text;
    std::string path;
  };
  // "/m/p//./." loses its last dot, the slash, the next dot and both slashes, leaving "/m/p". The
  // root and a lone "." remain, so a text that was not empty never becomes empty.
  const Case cases[] = {
      {"/m/p", "/m/p"},    {"/m/p/", "/m/p"},     {"/m/p/.", "/m/p"},
      {"/m/p/./", "/m/p"}, {"/m/p//./.", "/m/p"}, {"/", "/"},
      {"/.", "/"},         {"//", "/"},           {".", "."},
      {"./", "."},         {"p/..", "p/.."},      {"/m/p/../", "/m/p/.."},
      {"/m/.p", "/m/.p"},  {"rel/x/", "rel/x"},   {"/m/p.", "/m/p."},
  };
  for (const auto& c : cases) {
    auto path = RequestPath::from_text("model_root", c.text);
    ASSERT_TRUE(path) << c.text;
    EXPECT_EQ(path->path().native(), c.path) << c.text;
    // The free function must agree with the class on each row.
    EXPECT_EQ(without_trailing_separators(c.text), c.path) << c.text;
  }
}

TEST(RequestPath, RefusalsNameTheField) {
  struct Case {
    std::string field;
    std::string text;
    EmptyText empty;
    std::string error;
  };
  // The s suffix keeps the NUL and what follows it in the string; a plain literal would end there
  // and pass as "/tmp/victim". The text that is just a NUL has length 1, so it is refused for the
  // NUL and not treated as empty.
  const Case cases[] = {
      {"model_root", "/tmp/victim\0"s, EmptyText::allowed,
       "model_root must not contain a NUL byte"},
      {"model_directory", "/tmp/victim\0/anything"s, EmptyText::refused,
       "model_directory must not contain a NUL byte"},
      {"model_directory", "\0"s, EmptyText::allowed, "model_directory must not contain a NUL byte"},
      {"model-root", "", EmptyText::refused, "model-root must not be empty"},
  };
  for (const auto& c : cases) {
    auto path = RequestPath::from_text(c.field, c.text, c.empty);
    ASSERT_FALSE(path) << c.error;
    EXPECT_EQ(path.error(), c.error);
  }
  auto empty = RequestPath::from_text("model_root", "", EmptyText::allowed);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A ".." after a link leads to the parent of the link's target, so "/a/lnk/.." need not be "/a";
// such a step is refused instead of resolved. An inner "." is harmless and stays, as in "/m/./p1".
TEST(RequestPath, AnAbsoluteDirectoryHasNoParentStep) {
  const struct {
    std::string text;
    std::string expected;  // the path, or the refusal
    bool accepted;
  } cases[] = {
      {"/m/p1/", "/m/p1", true},
      {"/m/./p1/.", "/m/./p1", true},
      {"/m/..p1/p1..", "/m/..p1/p1..", true},  // names that only start or end with ".."
      {"rel", "model_root must be an absolute path", false},
      {".", "model_root must be an absolute path", false},
      {"..", "model_root must be an absolute path", false},
      {"/a/lnk/..", "model_root must not contain a \"..\" component", false},
      {"/a/../b/", "model_root must not contain a \"..\" component", false},
      {"/..", "model_root must not contain a \"..\" component", false},
      {"/a\0/.."s, "model_root must not contain a NUL byte", false},
      {"", "model_root must not be empty", false},
  };
  // For "/a\0/.." both rules apply, and the NUL is the one reported.
  for (const auto& c : cases) {
    auto path = RequestPath::absolute_from_text("model_root", c.text);
    ASSERT_EQ(path.has_value(), c.accepted) << c.text;
    EXPECT_EQ(c.accepted ? path->path().native() : path.error(), c.expected) << c.text;
  }
}

TEST(RequestPath, IdentifiersRefuseANul) {
  EXPECT_TRUE(refuse_nul("profile_id", "mobileclip2-s2-en"));
  // The NUL is the last byte, so a C string reader would see the same identifier as the one
  // accepted above.
  auto refused = refuse_nul("profile_id", "mobileclip2-s2-en\0"s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "profile_id must not contain a NUL byte");
}

}  // namespace
}  // namespace orvane::cortex::base
