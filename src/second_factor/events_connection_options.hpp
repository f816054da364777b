#pragma once

#include "config/proxy_config.hpp"
#include "platform/socketio/socketio_client.hpp"

namespace zolmar {

// How the events connection to the service is opened: ZOLMAR_API on the
// events path, through HTTP_PROXY when set, and for https the service's
// certificate checked against the system's CA store.
platform::socketio::SocketIOClientOptions events_connection_options(const ProxyConfig& proxy);

}  // namespace zolmar
