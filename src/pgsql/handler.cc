/*
 * Builds a closure that shares ownership of the settings but holds a bare pointer to the sink,
 * which must outlive its last call.
 */
#include "pgsql/handler.h"

namespace zurid::pgsql {

tcp::TcpConnectionHandlerFactory NewHandlerFactory(EventSink* events,
                                                   std::shared_ptr<const DecoderSettings> settings) {
  return [events, settings = std::move(settings)]() -> std::unique_ptr<tcp::TcpConnectionHandler> {
    auto h = std::make_unique<PostgreSQLHandler>(events, settings);
    h->OnClear();
    return h;
  };
}

}  // namespace zurid::pgsql
