/*
 * Covers the JSON manifest that may lie beside an installed model: its strict reader, the manifest
 * expected from a profile and a root, and the resolving step that brings them together. Resolving
 * finds the profile, checks platform and files, and only then reads the manifest, if there is one,
 * and compares its identity fields. What it returns is the expected manifest, not the one read, so
 * the file can cause a refusal but cannot supply values. Most reader cases start from a valid
 * document for the tiny model and change one thing in it, so a refusal has one possible cause.
 */
#include "service/embedding/model_manifest.h"
#include "tests/support/tiny_catalogue.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace orvane::cortex::service::embedding {
namespace {

using nlohmann::json;
using orvane::testing::TempDir;
using orvane::testing::write_file;
using testing::install_tiny_model;
using testing::kTinyCatalogue;

// Writes the keys by hand instead of using code from the reader's side, so a key renamed there
// makes these tests fail. A field added to the manifest must be added here too.
json manifest_json(const ResolvedModelManifest& m) {
  json assets = json::array();
  for (const auto& a : m.assets) {
    assets.push_back({{"role", a.role},
                      {"repo_id", a.repo_id},
                      {"revision", a.revision},
                      {"remote_path", a.remote_path},
                      {"local_path", a.local_path},
                      {"size_bytes", a.size_bytes},
                      {"sha256", a.sha256}});
  }
  return {{"profile_id", m.profile_id},
          {"model_id", m.model_id},
          {"revision", m.revision},
          {"engine_profile_id", m.engine_profile_id},
          {"language", m.language},
          {"embedding_dimension", m.embedding_dimension},
          {"native_embedding_dimension", m.native_embedding_dimension},
          {"image_size", m.image_size},
          {"embedding_transform", m.embedding_transform},
          {"model_root", m.model_root},
          {"assets", assets}};
}

const ResolvedModelManifest& tiny_expected() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const ResolvedModelManifest manifest =
      expected_manifest(kTinyCatalogue[0], "/models/tiny");
  return manifest;
}

// Replaces the key if the document has it and adds it otherwise, which serves both wrong values
// and unknown keys. Each call starts again from the valid document.
std::string with(const char* key, json value) {
  json document = manifest_json(tiny_expected());
  document[key] = std::move(value);
  return document.dump();
}

// Changes the first asset only; the others stay valid.
std::string with_asset(const char* key, json value) {
  json document = manifest_json(tiny_expected());
  document["assets"][0][key] = std::move(value);
  return document.dump();
}

std::string without(const char* key) {
  json document = manifest_json(tiny_expected());
  document.erase(key);
  return document.dump();
}

// Inserts raw text right after the first occurrence of `anchor`.
std::string insert_after(std::string text, const std::string& anchor, const std::string& raw) {
  // A json object cannot hold a key twice, so duplicates have to be put in as text. The raw part
  // brings its own comma: after "{", adding "x":1, to {"a":2} gives {"x":1,"a":2}. The anchor must
  // occur in the text, since find() would otherwise return npos and the position would wrap round.
  text.insert(text.find(anchor) + anchor.size(), raw);
  return text;
}

TEST(ModelManifestReader, ReadsEveryFieldOfAWellFormedFile) {
  const std::string base = manifest_json(tiny_expected()).dump(2);
  // The same document is read indented, then with white space after it, then with white space
  // before it; all three must give equal manifests.
  for (const std::string& text : {base, base + " \n\t\r ", "\n " + base}) {
    auto parsed = parse_model_manifest(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*parsed, tiny_expected());
  }
}

TEST(ModelManifestReader, AcceptsTable) {
  const std::string base = manifest_json(tiny_expected()).dump();
  // Unknown keys are allowed with any value, and duplicates within such a value are not looked
  // for. The same key twice in the manifest object itself is refused, even an unknown one, as the
  // next table shows. The two number rows use the largest values that fit, 4294967295 for 32 bits
  // and 18446744073709551615 for 64.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"unknown keys of any value", with("extra", {{"nested", {1, nullptr, "x"}}})},
      {"unknown key with null", with("comment", nullptr)},
      {"duplicates inside an unknown value", insert_after(base, "{", R"("x":{"a":1,"a":2},)")},
      {"unknown key in an asset", with_asset("mirror", "https://example.invalid/")},
      {"largest 32-bit dimension", with("image_size", 4294967295u)},
      {"largest 64-bit size", with_asset("size_bytes", 18446744073709551615u)},
      {"empty asset list", with("assets", json::array())},
  };
  for (const auto& c : cases) {
    auto parsed = parse_model_manifest(c.text);
    EXPECT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().message;
  }
  // Negative zero is put in as text because the json type would write a plain 0. The existing key
  // is removed first, or the document would be refused for having it twice.
  auto zero = parse_model_manifest(insert_after(without("image_size"), "{", R"("image_size":-0,)"));
  ASSERT_TRUE(zero.ok()) << zero.error().message;
  EXPECT_EQ(zero->image_size, 0u);
}

TEST(ModelManifestReader, RefusesTable) {
  const std::string base = manifest_json(tiny_expected()).dump();
  // The number rows sit just past the accepted range: 4294967296 is one more than 32 bits hold.
  // For the 64-bit size, the digits are appended to the existing 1, which gives
  // 18446744073709551616, one too many and more than the json type could hold as an integer. The
  // value 512.0 is written with its fraction and is refused although it is a whole number.
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"white space only", " \n"},
      {"null document", "null"},
      {"array document", "[]"},
      {"empty object", "{}"},
      {"text after the object", base + " x"},
      {"second object", base + "{}"},
      {"byte order mark", "\xEF\xBB\xBF" + base},
      {"form feed is not white space", base + "\f"},
      {"missing assets", without("assets")},
      {"missing revision", without("revision")},
      {"key twice", insert_after(base, "{", R"("revision":"x",)")},
      {"unknown key twice", insert_after(base, "{", R"("x":1,"x":1,)")},
      {"asset key twice", insert_after(base, "[{", R"("role":"x",)")},
      {"dimension negative", with("embedding_dimension", -1)},
      {"dimension too wide", with("embedding_dimension", 4294967296u)},
      {"dimension fractional", with("native_embedding_dimension", 512.0)},
      {"dimension as text", with("image_size", "256")},
      {"size too wide",
       insert_after(with_asset("size_bytes", 1), R"("size_bytes":1)", "8446744073709551616")},
      {"size negative", with_asset("size_bytes", -1)},
      {"text as number", with("language", 1)},
      {"assets as object", with("assets", json::object())},
      {"asset as text", with("assets", {"onnx/text.onnx"})},
      {"asset missing sha256",
       [] {
         // without() removes only top-level keys, so a key inside an asset is erased here by hand.
         json d = manifest_json(tiny_expected());
         d["assets"][0].erase("sha256");
         return d.dump();
       }()},
      {"asset sha256 null", with_asset("sha256", nullptr)},
      {"unterminated", base.substr(0, base.size() - 1)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_model_manifest(c.text);
    EXPECT_FALSE(parsed.ok()) << c.name;
    // The message is read only after a failure, so a text accepted by mistake is reported by name
    // and the loop goes on.
    if (!parsed.ok()) {
      EXPECT_FALSE(parsed.error().message.empty()) << c.name;
    }
  }
  // No top-level key may be null, even though an unknown key may. A field added to the manifest
  // belongs in this list as well.
  for (const char* key : {"profile_id", "model_id", "revision", "engine_profile_id", "language",
                          "embedding_dimension", "native_embedding_dimension", "image_size",
                          "embedding_transform", "model_root", "assets"}) {
    EXPECT_FALSE(parse_model_manifest(with(key, nullptr)).ok()) << key << " null";
  }
}

TEST(ExpectedManifest, DescribesTheProfileUnderTheRoot) {
  const auto manifest = expected_manifest(MODEL_PROFILES[1], "/models/jina");
  EXPECT_EQ(manifest.profile_id, "jina-clip-v2-int8-multilingual");
  EXPECT_EQ(manifest.model_id, "jinaai/jina-clip-v2");
  EXPECT_EQ(manifest.revision, "e10d47f5691d0454a0fb5d13f46f2199b74cb436");
  EXPECT_EQ(manifest.engine_profile_id, "jina-clip-v2-onnx-int8");
  EXPECT_EQ(manifest.language, "multilingual");
  EXPECT_EQ(manifest.embedding_dimension, 512u);
  // The model produces 1024 values, and the transform named below cuts them to the 512 stored, so
  // the two dimensions differ on purpose.
  EXPECT_EQ(manifest.native_embedding_dimension, 1024u);
  EXPECT_EQ(manifest.image_size, 512u);
  EXPECT_EQ(manifest.embedding_transform, "matryoshka_truncate_then_l2_normalize");
  EXPECT_EQ(manifest.model_root, "/models/jina");
  ASSERT_EQ(manifest.assets.size(), 6u);
  EXPECT_EQ(
      manifest.assets[0],
      (ResolvedAssetManifest{"multimodal_model", "jinaai/jina-clip-v2",
                             "e10d47f5691d0454a0fb5d13f46f2199b74cb436", "onnx/model_int8.onnx",
                             "/models/jina/onnx/model_int8.onnx", 874350932, ""}));
  for (const auto index : {1, 2, 4, 5}) EXPECT_EQ(manifest.assets[index].sha256, "");
  EXPECT_EQ(manifest.assets[5].role, "special_tokens");
}

TEST(ExpectedManifest, PathsThatAreNotUtf8BecomeReplacementCharacters) {
  // The byte 0xff cannot occur in UTF-8, and each such byte becomes U+FFFD, written EF BF BD. The
  // replacement keeps the manifest valid as JSON text. It is made in model_root and again in the
  // asset paths built from it.
  const auto manifest = expected_manifest(kTinyCatalogue[0], "/models/t\xffy");
  EXPECT_EQ(manifest.model_root, "/models/t\xEF\xBF\xBDy");
  EXPECT_EQ(manifest.assets[0].local_path, "/models/t\xEF\xBF\xBDy/onnx/text.onnx");
}

// Each test gets a new temporary directory with the tiny model installed and no manifest file, so
// a test writes one only if it needs it.
class ResolveModelManifest : public ::testing::Test {
 protected:
  void SetUp() override { install_tiny_model(root()); }
  std::filesystem::path root() const { return dir_.path() / "tiny-en"; }
  std::filesystem::path manifest_path() const { return root() / "orvane_model_manifest.json"; }
  ResolvedModelManifest expected() const { return expected_manifest(kTinyCatalogue[0], root()); }
  // The catalogue is passed explicitly, so the tiny profiles are found instead of the built-in
  // ones.
  base::Result<ResolvedModelManifest> resolve(std::string_view id = "tiny-en") const {
    return resolve_model_manifest(id, root(), kTinyCatalogue);
  }

 private:
  TempDir dir_;
};

TEST_F(ResolveModelManifest, WithoutAManifestFileTheExpectedManifestComesBack) {
  EXPECT_EQ(*resolve(), expected());
  // The repository id finds the same profile as the profile id does.
  EXPECT_EQ(*resolve("tiny/repo:v1"), expected());
  EXPECT_EQ(*validate_model_manifest("tiny-en", root(), kTinyCatalogue), expected());
}

TEST_F(ResolveModelManifest, AManifestThatAgreesOnIdentityIsAcceptedButNotTrusted) {
  json document = manifest_json(expected());
  // These three fields are not part of the identity, so even a wrong root, another language and an
  // empty asset list do not cause a refusal.
  document["model_root"] = "/somewhere/else";
  document["language"] = "zh";
  document["assets"] = json::array();
  document["installed_by"] = "editor";
  write_file(manifest_path(), document.dump());
  // The file's values are gone from the result: root, language and assets are those worked out
  // from the profile and the real directory.
  EXPECT_EQ(*resolve(), expected());
}

TEST_F(ResolveModelManifest, IdentityMismatchesAreRefused) {
  // These eight fields make up the identity. Each is changed alone, to a value of the right type,
  // so the reader accepts the file and the comparison has to refuse it.
  const std::pair<const char*, json> changes[] = {
      {"profile_id", "tiny-other"},
      {"model_id", "tiny/other"},
      {"revision", std::string(40, 'f')},
      {"engine_profile_id", "siglip2-openclip"},
      {"embedding_dimension", 768},
      {"native_embedding_dimension", 768},
      {"image_size", 224},
      {"embedding_transform", "identity"},
  };
  for (const auto& [key, value] : changes) {
    // Starts from the expected manifest on every pass, so the change made for the previous key
    // does not carry over.
    json document = manifest_json(expected());
    document[key] = value;
    write_file(manifest_path(), document.dump());
    auto resolved = resolve();
    ASSERT_FALSE(resolved.ok()) << key;
    EXPECT_EQ(resolved.error().message,
              "resolved model manifest mismatch for " + manifest_path().string());
  }
}

TEST_F(ResolveModelManifest, UnreadableAndMalformedManifestFiles) {
  const std::string parse_error = "failed to parse " + manifest_path().string();
  const std::string read_error = "failed to read " + manifest_path().string();
  // An empty file and a missing key are faults of parsing. A byte that is not UTF-8 counts as a
  // failed read, although the JSON around it is well formed, so the text is checked before the
  // parser sees it.
  const std::pair<std::string, std::string> cases[] = {
      {"", parse_error},
      {without("assets"), parse_error},
      {"{\"a\":\"\xff\"}", read_error},
  };
  for (const auto& [text, message] : cases) {
    write_file(manifest_path(), text);
    auto resolved = resolve();
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error().message, message);
    EXPECT_FALSE(resolved.error().cause.empty());
  }
  // With a directory in its place the manifest is not treated as absent, which would have been
  // accepted; it is a read error.
  std::filesystem::remove(manifest_path());
  std::filesystem::create_directory(manifest_path());
  EXPECT_EQ(resolve().error().message, read_error);
}

// A manifest that would never end or never arrive is refused at once, without reading it.
TEST_F(ResolveModelManifest, ManifestsThatAreNoFileOrTooLargeAreRefusedAtOnce) {
  const std::string read_error = "failed to read " + manifest_path().string();
  // Each function puts one kind of unsuitable file in place when its turn comes. Reading a FIFO
  // without a writer would wait, reading /dev/zero would not end, and the sparse file is one byte
  // over the limit of 1048576.
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"not a regular file (a FIFO)", [&] { orvane::testing::make_fifo(manifest_path()); }},
      {"not a regular file (a character device)",
       [&] { std::filesystem::create_symlink("/dev/zero", manifest_path()); }},
      {"file is larger than 1048576 bytes",
       [&] { orvane::testing::write_sparse_file(manifest_path(), kModelManifestLimit + 1); }},
  };
  for (const auto& [cause, make] : cases) {
    SCOPED_TRACE(cause);
    // On the first pass there is no file, and remove() then just returns false. For the symbolic
    // link it removes the link and leaves the device alone.
    std::filesystem::remove(manifest_path());
    make();
    const auto started = std::chrono::steady_clock::now();
    auto resolved = resolve();
    // The time limit tells a refusal made on the file's kind or size from one that came after
    // trying to read it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error().message, read_error);
    EXPECT_EQ(resolved.error().cause, cause);
  }
}

TEST_F(ResolveModelManifest, ProfileAndFileErrorsComeFirst) {
  // An id has to match in full: "tiny" is only the beginning of "tiny-en".
  EXPECT_EQ(resolve("tiny").error().message, "unknown semantic model profile tiny");
  // From here two faults exist at once, a manifest that cannot be parsed and a missing model file.
  // The missing file is reported, so the files are checked before the manifest is read.
  write_file(manifest_path(), "not even JSON");
  std::filesystem::remove(root() / "config.json");
  EXPECT_EQ(resolve().error().message,
            "missing tokenizer_config file: " + (root() / "config.json").string());
  // Both faults are still there, yet the unsupported engine is named first because it can be told
  // from the profile alone.
  EXPECT_EQ(resolve("tiny-coreml").error().message,
            "semantic model profile tiny-coreml uses native_coreml inference, which is not "
            "supported on Windows");
}

TEST(ValidateModelManifest, BuiltInCoreMlProfileIsRefusedBeforeAnyFile) {
  // No catalogue is passed, so the built-in profiles are used.
  auto resolved = validate_model_manifest("siglip2-base-256-coreml-macos", "/no/such/root");
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error().message,
            "semantic model profile siglip2-base-256-coreml-macos uses native_coreml inference, "
            "which is not supported on Windows");
  // The same missing root gives a directory error for a profile that the platform supports, which
  // shows that the refusal above came before the root was looked at.
  EXPECT_EQ(resolve_model_manifest("mobileclip2-s2-en", "/no/such/root").error().message,
            "missing model root directory: /no/such/root");
}

}  // namespace
}  // namespace orvane::cortex::service::embedding
