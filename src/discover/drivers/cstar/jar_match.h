// The jar names by which a Cassandra server's command line is recognised. Hand-written scanners
// in one pass over the text (no regular-expression engine: a class path of tens of kilobytes
// must cost no recursion and no backtracking).
#pragma once

#include <string_view>

namespace ks::discover::cstar {

// Whether the text holds, anywhere, "/apache-cassandra-" followed by digits, any number of
// groups of "." digits and an optional lower-case letter, and ".jar" (for example
// "/opt/lib/apache-cassandra-3.11.4.jar").
bool HasCassandraJar(std::string_view text);

// Whether the text holds, anywhere, "/jolokia-jvm-" followed by digits, at least one group of
// "." digits and an optional lower-case letter, and "-agent.jar" (for example
// "/opt/jolokia-jvm-1.6.0-agent.jar").
bool HasJolokiaJar(std::string_view text);

}  // namespace ks::discover::cstar
