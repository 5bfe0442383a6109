// The ONVIF SOAP client: one device reached at an address and port with a
// user name and password. Construction reads the device clock (without
// credentials) and the addresses of its services; every exchange is bounded.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quorvi/http_client.hpp"
#include "quorvi/http_digest.hpp"
#include "quorvi/soap_schema.hpp"
#include "quorvi/soap_xml.hpp"
#include "quorvi/turn.hpp"

namespace quorvi::soap {

struct device_options {
    std::chrono::milliseconds timeout{10000};
    std::size_t max_answer = 4u << 20;
};

class device {
public:
    // `user` absent: no WS-Security token and no HTTP authentication;
    // `password` absent: the empty password. `host` is a host name or an IP
    // literal (url::valid_host) and `port` a port number (url::valid_port),
    // else std::invalid_argument before anything is sent. Throws soap::error.
    device(std::string host, std::string port, std::optional<std::string> user,
           std::optional<std::string> password, std::shared_ptr<const schema> s,
           const http::cancel_check& cancelled = {}, device_options options = {});

    const schema& description() const { return *schema_; }
    // The address of `service` ("devicemgmt", "media", "media2", "ptz");
    // error::kind::no_service when the device does not offer it.
    std::string address(const std::string& service) const;
    // Device clock minus this machine's clock, in seconds.
    long long clock_offset() const { return clock_offset_; }

    // Sends `operation` of `service` to `address` and returns its result
    // (operation_result). std::invalid_argument for a request that does not
    // fit; soap::error for everything the exchange can fail with. Calls from
    // several threads are safe: exchanges with credentials take turns, since
    // they share the HTTP Digest state (error::kind::cancelled when
    // `cancelled` ends the wait for a turn).
    value call(const std::string& service, const std::string& address, const std::string& operation,
               const value* request, const http::cancel_check& cancelled = {}) const;

    // The WS-Security token for a request sent now (exposed for tests).
    wsse_token make_token() const;

private:
    value exchange(const service_def& svc, const operation_def& op, const std::string& address,
                   const value* request, bool authenticate, const http::cancel_check& cancelled) const;
    // An address the device reported, moved to the host and port this object
    // was made with, so that credentials go only to that device.
    std::optional<std::string> rebase(const std::string& reported) const;

    std::string host_;
    std::string port_;
    std::optional<std::string> user_;
    std::string password_;
    std::shared_ptr<const schema> schema_;
    device_options options_;
    long long clock_offset_ = 0;
    std::map<std::string, std::string> addresses_;
    // HTTP Digest with this device: after its first challenge every request
    // carries the answer at once, so none goes out twice or without its body.
    // Used only by the holder of turn_.
    mutable std::unique_ptr<http::digest::session> digest_ = std::make_unique<http::digest::session>();
    // Held by an exchange with credentials from its Digest answer to its end:
    // counts reach the device in the order they were given, so none is
    // refused as a replay, and a challenge is adopted by one exchange at a
    // time. A process forked during an exchange finds it free.
    mutable turn turn_;
};

// `now` moved by the device's clock offset in seconds; an offset beyond what
// the time point holds is clamped to its range.
std::chrono::system_clock::time_point device_time(std::chrono::system_clock::time_point now,
                                                  long long offset);

// Password digest of the UsernameToken profile: Base64(SHA-1(nonce + created + password)).
std::string password_digest(const std::string& nonce_raw, const std::string& created,
                            const std::string& password);

}  // namespace quorvi::soap
