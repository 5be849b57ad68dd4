// The extended query protocol: Parse, Bind, Execute and Close with the statement and portal
// tables. Until their decoding is in, these messages only switch the protocol mode.
#include "pgsql/handlers.h"

namespace zurid::pgsql {

void request_Parse(PostgreSQLConnectionState&, Body) {}
void request_Bind(PostgreSQLConnectionState&, Body) {}
void request_Execute(PostgreSQLConnectionState&, Body) {}
void request_Close(PostgreSQLConnectionState&, Body) {}
void response_ParseComplete(PostgreSQLConnectionState&, Body) {}
void response_PortalSuspended(PostgreSQLConnectionState&, Body) {}

}  // namespace zurid::pgsql
