// The loopback servers of the HTTP tests (nginx and the test CA), built into this program too.
#include "../../tethra_http/servers_test_windows.cpp"
