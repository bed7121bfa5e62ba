// Which authorities a provider client trusts: exactly its root set (the built-in one in the
// program), never one that the environment offers to OpenSSL's or curl's default lookups.

#include "service/providers/http_util/root_certificates.h"

#include "orvane/testing/scoped_env.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/http_util/exchange.h"
#include "tests/service/providers/http_util/test_certificates.h"
#include "tests/support/fake_http/run_to_completion.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace orvane::cortex::service::providers::http_util {
namespace {

namespace fs = std::filesystem;
using testing::Identity;

// An HTTPS server on 127.0.0.1 answering every GET with an empty model list.
class LoopbackTlsServer {
 public:
  explicit LoopbackTlsServer(const Identity& identity)
      : server_(identity.certificate.get(), identity.key.get()) {
    server_.Get(".*", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"data": []})", "application/json");
    });
    // Binding comes before the thread starts, so the port is known and a failure can be thrown
    // with no thread to join. The constructor then waits until the server reports that it runs, so
    // a test can connect at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("TLS server could not bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackTlsServer() {
    // stop() makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/models"; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

// The suite runs with SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE all offering `offered`,
// set before any transfer thread exists.
class RootCertificates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trusted_.emplace(testing::make_authority("Orvane Test Root"));
    offered_.emplace(testing::make_authority("Offered Through The Environment"));
    files_.emplace();
    const fs::path file = files_->path() / "offered.pem";
    orvane::testing::write_file(file, offered_->pem());
    char hashed[16];
    // OpenSSL finds a certificate in a directory by file name: the subject's hash as eight hex
    // digits, then ".0" for the first one with that hash. The 10 characters and the terminator fit
    // in the buffer.
    std::snprintf(hashed, sizeof hashed, "%08lx.0",
                  X509_subject_name_hash(offered_->certificate.get()));
    orvane::testing::write_file(files_->path() / "certs" / hashed, offered_->pem());
    environment_.emplace_back("SSL_CERT_FILE", file.string());
    environment_.emplace_back("SSL_CERT_DIR", (files_->path() / "certs").string());
    environment_.emplace_back("CURL_CA_BUNDLE", file.string());
    // Loopback servers are reached directly whatever proxy the machine names.
    environment_.emplace_back("no_proxy", "127.0.0.1");
    environment_.emplace_back("NO_PROXY", "127.0.0.1");
  }

  // The model-list call's result: empty when it succeeded, else its error text.
  static std::string list_models(const HttpClientHandle& client, const std::string& url) {
    // With 0 retries a refused handshake is reported from its first attempt.
    auto listed = cortex::testing::run_to_completion(
        list_models_with_retry(*client, url, {}, std::nullopt, 0));
    return listed.ok() ? std::string() : listed.error().message();
  }

  static inline std::optional<Identity> trusted_;
  static inline std::optional<Identity> offered_;
  static inline std::optional<orvane::testing::TempDir> files_;
  // A list builds each entry in place and never moves it as more are added.
  static inline std::list<orvane::testing::ScopedEnv> environment_;
};

// The control for the refusal test below: if the default lookups did not find the offered
// authority, a refusal there would prove nothing about the client. It verifies with OpenSSL alone,
// through a store filled from the default paths, which SSL_CERT_FILE and SSL_CERT_DIR override.
TEST_F(RootCertificates, TheEnvironmentReallyOffersItsAuthorityToTheDefaultLookups) {
  const Identity leaf = testing::issue_loopback_certificate(*offered_);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  ASSERT_EQ(X509_STORE_set_default_paths(store.get()), 1);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          &X509_STORE_CTX_free);
  ASSERT_EQ(X509_STORE_CTX_init(context.get(), store.get(), leaf.certificate.get(), nullptr), 1);
  EXPECT_EQ(X509_verify_cert(context.get()), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
}

TEST_F(RootCertificates, AServerCertifiedByTheClientsSetIsReached) {
  LoopbackTlsServer server(testing::issue_loopback_certificate(*trusted_));
  EXPECT_EQ(list_models(build_http_client_trusting(trusted_->pem()).value(), server.url()), "");
}

TEST_F(RootCertificates, AnAuthorityOfferedOnlyThroughTheEnvironmentIsATransportError) {
  LoopbackTlsServer server(testing::issue_loopback_certificate(*offered_));
  // Only the start of the text is compared, since the rest is the TLS library's own reason.
  const std::string refused =
      "provider model-list transport error: connect (SSL certificate problem: ";
  // Both ways to build a client are tried, with the built-in roots and with a given set; neither
  // set holds the offered authority.
  for (const auto& client :
       {build_http_client().value(), build_http_client_trusting(trusted_->pem()).value()}) {
    const auto error = list_models(client, server.url());
    EXPECT_TRUE(error.starts_with(refused)) << error;
  }
}

// Every certificate file of the directory the build took the set from, in name order, and
// nothing else.
TEST(BuiltinRootCertificates, AreTheConfiguredDirectorysCertificates) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(ORVANE_ROOT_CERTIFICATES_DIR)) {
    if (entry.path().extension() == ".crt") files.push_back(entry.path());
  }
  // A directory iterator gives no fixed order, while the comparison with the built-in set is byte
  // for byte.
  std::sort(files.begin(), files.end());
  // With no files, the text comparison and the count below could pass on an empty set.
  ASSERT_FALSE(files.empty());
  std::string expected;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    expected += bytes.str();
    // A file without a final newline gets one, so that its END line does not run into the next
    // BEGIN line.
    if (!expected.ends_with('\n')) expected += '\n';
  }
  const std::string_view roots = builtin_root_certificates();
  EXPECT_EQ(roots, expected);

  // The BIO reads straight from the view's memory without copying it, so that memory must outlive
  // the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(roots.data(), static_cast<int>(roots.size())), &BIO_free);
  std::size_t certificates = 0;
  // Reading stops at the end or at the first certificate that cannot be parsed. A broken one
  // therefore leaves the count short of the number of files, which the text comparison alone would
  // not show. A file holding two certificates would make the count too high.
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(certificate);
    ++certificates;
  }
  EXPECT_EQ(certificates, files.size());
}

}  // namespace
}  // namespace orvane::cortex::service::providers::http_util
