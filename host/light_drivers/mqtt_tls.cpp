// TLS for MQTTS: an OpenSSL session on the already connected, time-out-bounded socket.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "host/light_drivers/blocking_io.h"
#include "host/light_drivers/mqtt_stream.h"
#include "host/light_drivers/tls.h"

namespace velmor::light::mqtt {
namespace {

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the broker has gone.
// This BIO sends with MSG_NOSIGNAL instead and remembers the errno of its last failure, so the
// error text is the socket's even if OpenSSL touches errno afterwards.
struct socket_state {
  int fd = -1;
  // Zero means no socket failure is waiting to be reported; failure_text relies on that to tell an
  // error from a plain end of stream.
  int last_errno = 0;
};

// A failed send returns -1 with the retry flags cleared, so OpenSSL takes it as final instead of
// asking for another attempt. A socket time-out (EAGAIN) therefore ends the session, with its
// errno kept for failure_text. Only EINTR is retried here.
int bio_write(BIO* bio, const char* data, int length) {
  auto* state = static_cast<socket_state*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(state->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) state->last_errno = errno;
    return static_cast<int>(n);
  }
}

// Returns 0 when the peer has closed and leaves last_errno alone, so failure_text can report an
// end of stream.
int bio_read(BIO* bio, char* data, int length) {
  auto* state = static_cast<socket_state*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(state->fd, data, static_cast<std::size_t>(length), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) state->last_errno = errno;
    return static_cast<int>(n);
  }
}

// OpenSSL flushes the BIO during the handshake and flush() expects 1, so refusing BIO_CTRL_FLUSH
// would break both.
long bio_ctrl(BIO*, int command, long, void*) {
  // Nothing is buffered here: every write goes straight to the socket.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// OpenSSL refuses to read or write through a BIO that is not marked initialised. The socket state
// is attached later, in tls_stream.
int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Built once, on the first call, and shared by every session. It is not freed, because live BIOs
// keep pointing to it.
const BIO_METHOD* socket_method() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmor socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

// Reports the oldest error queued on this thread and drops the rest, so nothing left over can
// colour a later SSL_get_error.
std::string openssl_queue_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

class tls final : public byte_stream {
 public:
  tls(SSL* ssl, std::unique_ptr<socket_state> state) : ssl_(ssl), state_(std::move(state)) {}
  tls(const tls&) = delete;
  tls& operator=(const tls&) = delete;
  ~tls() override {
    // Polite close_notify when the session got that far; the answer is not awaited.
    // OpenSSL forbids it after a fatal error.
    if (!failed_ && SSL_is_init_finished(ssl_.get()) == 1) (void)SSL_shutdown(ssl_.get());
    // The error queue belongs to the thread, not the session, so whatever the shutdown left there
    // would outlive this object.
    ERR_clear_error();
  }

  // The first SSL_write_ex also runs the handshake, so certificate failures surface here. An empty
  // span returns success without touching the session.
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      // SSL_get_error consults the thread's error queue; a stale entry would make a socket failure
      // look like a TLS one.
      ERR_clear_error();
      std::size_t written = 0;
      const int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
      if (rc != 1) return std::unexpected(failure_text(rc));
      data = data.subspan(written);
    }
    return {};
  }

  std::expected<void, std::string> flush() override {
    BIO* wbio = SSL_get_wbio(ssl_.get());
    if (wbio != nullptr && BIO_flush(wbio) != 1)
      return std::unexpected(std::string("flush failed"));
    return {};
  }

  // Loops because one call may deliver less than asked: for 4 bytes, 1 may arrive, then 3. On
  // failure the front of the buffer may already be overwritten.
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> data) override {
    while (!data.empty()) {
      ERR_clear_error();
      std::size_t got = 0;
      const int rc = SSL_read_ex(ssl_.get(), data.data(), data.size(), &got);
      if (rc != 1) return std::unexpected(failure_text(rc));
      data = data.subspan(got);
    }
    return {};
  }

 private:
  // Must follow the failed call directly, before anything else uses the session or the error
  // queue. It marks the session failed for every cause, so the destructor then sends no
  // close_notify.
  std::string failure_text(int rc) {
    failed_ = true;
    const int kind = SSL_get_error(ssl_.get(), rc);
    if (kind == SSL_ERROR_ZERO_RETURN) return blocking_io::end_of_stream_text;
    if (kind == SSL_ERROR_SSL) {
      std::string text = openssl_queue_text();
      const long verify = SSL_get_verify_result(ssl_.get());
      // Adds the certificate check's own verdict, since the queue text alone does not say why the
      // chain was refused.
      if (verify != X509_V_OK) {
        text += " (";
        text += X509_verify_cert_error_string(verify);
        text += ")";
      }
      return text;
    }
    ERR_clear_error();
    if (state_->last_errno != 0) {
      const int e = state_->last_errno;
      state_->last_errno = 0;
      return blocking_io::error_text(e);
    }
    // SSL_ERROR_SYSCALL without an errno: the peer closed the connection mid-session.
    return blocking_io::end_of_stream_text;
  }

  struct ssl_free {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  std::unique_ptr<SSL, ssl_free> ssl_;
  // Members are destroyed in reverse order, so this goes before ssl_. That works because the
  // destructor body has already sent any close_notify and the BIO method has no destroy callback
  // that would read the state.
  std::unique_ptr<socket_state> state_;
  bool failed_ = false;
};

}  // namespace

std::expected<std::unique_ptr<byte_stream>, std::string> tls_stream(int fd, const std::string& host,
                                                                    std::string_view ca_pem) {
  if (!valid_tls_host_name(host)) return std::unexpected("Invalid TLS host name: " + host);
  ERR_clear_error();
  const BIO_METHOD* method = socket_method();
  if (method == nullptr) return std::unexpected("MQTT TLS init failed: " + openssl_queue_text());
  SSL* raw = SSL_new(tls_client_context().native_handle());
  if (raw == nullptr) return std::unexpected("MQTT TLS init failed: " + openssl_queue_text());
  auto state = std::make_unique<socket_state>();
  state->fd = fd;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    SSL_free(raw);
    return std::unexpected("MQTT TLS init failed: " + openssl_queue_text());
  }
  // The BIO keeps a raw pointer. It stays valid when the unique_ptr moves into the stream below,
  // because the heap object itself does not move.
  BIO_set_data(bio, state.get());
  SSL_set_bio(raw, bio, bio);  // the session now owns the BIO
  // From here the stream frees the session, so the error returns below need no SSL_free. No
  // close_notify goes out on them, as the handshake has not run.
  auto stream = std::make_unique<tls>(raw, std::move(state));
  SSL_set_connect_state(raw);
  if (auto armed = prepare_tls_stream(raw, host, ca_pem); !armed) {
    // These two kinds of error reach the caller unchanged; the rest gain the init prefix.
    if (armed.error().starts_with("Invalid TLS host name:") ||
        armed.error().starts_with(invalid_ca_prefix)) {
      return std::unexpected(armed.error());
    }
    return std::unexpected("MQTT TLS init failed: " + armed.error());
  }
  return std::unique_ptr<byte_stream>(std::move(stream));
}

}  // namespace velmor::light::mqtt
