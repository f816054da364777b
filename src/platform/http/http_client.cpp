#include "platform/http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "platform/http/curl_failure_probe.hpp"

namespace zolmar::platform::http {
namespace {

// curl_global_init is not thread-safe; run it once, before the first handle.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpTransportError(TransportFailure::local_resource, false, "curl_global_init failed");
    }
  });
}

struct Reader {
  std::string body;
  bool too_large = false;
};

size_t append_to_body(char* data, size_t size, size_t count, void* target) {
  auto* reader = static_cast<Reader*>(target);
  if (reader->body.size() + size * count > HttpClient::MAX_ANSWER_BYTES) {
    reader->too_large = true;
    return 0;  // makes curl abort the transfer
  }
  reader->body.append(data, size * count);
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

}  // namespace

class HttpClient::HandlePool {
 public:
  using Clock = std::chrono::steady_clock;

  ~HandlePool() {
    for (auto& idle : idle_) {
      curl_easy_cleanup(idle.handle);
    }
  }

  EasyHandle take() {
    std::vector<CURL*> stale;
    CURL* reused = nullptr;
    {
      std::lock_guard lock(mutex_);
      take_stale_locked(Clock::now(), stale);
      if (!idle_.empty()) {
        reused = idle_.back().handle;
        idle_.pop_back();
      }
    }
    close(stale);
    if (reused)
      return EasyHandle(reused);
    EasyHandle handle(curl_easy_init());
    if (!handle)
      throw HttpTransportError(TransportFailure::local_resource, false, "curl_easy_init failed");
    return handle;
  }

  // Only handles whose request succeeded come back: a failed one may hold a
  // connection in an unknown state.
  void give_back(EasyHandle handle) {
    // Options go; the connection cache stays.
    curl_easy_reset(handle.get());
    std::vector<CURL*> stale;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      take_stale_locked(now, stale);
      if (idle_.size() < MAX_IDLE_HANDLES) {
        idle_.push_back({handle.release(), now});
      }
    }
    close(stale);
  }

 private:
  struct Idle {
    CURL* handle;
    Clock::time_point since;
  };

  // The most recently returned handles are reused first, so the oldest sit at
  // the front: a handle idle longer than IDLE_HANDLE_LIFETIME goes, and with
  // it a connection the server has most likely closed by now.
  void take_stale_locked(Clock::time_point now, std::vector<CURL*>& stale) {
    while (!idle_.empty() && now - idle_.front().since > IDLE_HANDLE_LIFETIME) {
      stale.push_back(idle_.front().handle);
      idle_.pop_front();
    }
  }
  static void close(const std::vector<CURL*>& handles) {
    for (CURL* handle : handles) {
      curl_easy_cleanup(handle);
    }
  }

  std::mutex mutex_;
  std::deque<Idle> idle_;
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), handles_(std::make_shared<HandlePool>()) {
  global_init_once();
}

HttpResponse HttpClient::post(const std::string& url, const Headers& headers, std::string_view body,
                              std::chrono::milliseconds timeout) const {
  try {
    return perform_post(url, headers, body, timeout);
  } catch (const std::bad_alloc&) {
    throw HttpTransportError(TransportFailure::local_resource, false, "out of memory");
  }
}

HttpResponse HttpClient::perform_post(const std::string& url, const Headers& headers,
                                      std::string_view body,
                                      std::chrono::milliseconds timeout) const {
  EasyHandle easy = handles_->take();
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> header_list;
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (!grown)
      throw HttpTransportError(TransportFailure::local_resource, false,
                               "out of memory building headers");
    header_list.release();
    header_list.reset(grown);
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (curl_slist* grown = curl_slist_append(header_list.get(), "Expect:")) {
    header_list.release();
    header_list.reset(grown);
  }

  Reader reader;
  char error_text[CURL_ERROR_SIZE] = {};
  CurlFailureProbe probe;
  CURLcode setup = probe.attach(h);
  const auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK)
      setup = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_HTTPHEADER, header_list.get());
  // 0 would mean no limit at all.
  set(CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(timeout.count())));
  // Signals cannot carry time-outs across threads; resolve without them.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.test_ca_bundle.empty()) {
    set(CURLOPT_CAINFO, options_.test_ca_bundle.c_str());
  }
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_WRITEFUNCTION, &append_to_body);
  set(CURLOPT_WRITEDATA, &reader);
  if (setup != CURLE_OK) {
    throw HttpTransportError(
        TransportFailure::local_resource, false,
        std::string("cannot set up the request: ") + curl_easy_strerror(setup));
  }

  CURLcode code = curl_easy_perform(h);
  if (reader.too_large) {
    throw HttpTransportError(
        TransportFailure::answer_too_large, false,
        "answer larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes, dropped");
  }
  if (code != CURLE_OK) {
    const CurlFailure failure = probe.failure(h, code, error_text);
    std::string description = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    // libcurl words a socket it could not make, or a lookup starved of
    // descriptors, as a peer it could not reach; the log line must name the
    // local cause instead.
    if (failure.socket_errno != 0) {
      description += " (no socket: " + std::system_category().message(failure.socket_errno) + ")";
    } else if (code == CURLE_COULDNT_RESOLVE_HOST && !failure.descriptors_to_spare) {
      description += " (too few free descriptors for the name lookup)";
    }
    throw HttpTransportError(classify_curl_failure(failure), code == CURLE_OPERATION_TIMEDOUT,
                             description);
  }
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &response.new_connections);
  response.body = std::move(reader.body);
  handles_->give_back(std::move(easy));
  return response;
}

}  // namespace zolmar::platform::http
