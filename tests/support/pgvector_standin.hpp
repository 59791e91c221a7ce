#pragma once
// A stand-in for the pgvector extension (not packaged here): the types vector, halfvec and
// sparsevec in `schema`, over text input and output, so they print what was typed.
#include <string>

namespace vellumdock::testing {

// The statements that create the three types, joined by ";" (one text for a multi-statement run).
inline std::string pgvector_standin_sql(const std::string& schema) {
  std::string s;
  for (const std::string t : {"vector", "halfvec", "sparsevec"}) {
    const std::string q = schema + "." + t;
    s += "CREATE TYPE " + q + ";";
    s += "CREATE FUNCTION " + q + "_in(cstring) RETURNS " + q + " AS 'textin' LANGUAGE internal IMMUTABLE STRICT;";
    s += "CREATE FUNCTION " + q + "_out(" + q + ") RETURNS cstring AS 'textout' LANGUAGE internal IMMUTABLE STRICT;";
    s += "CREATE TYPE " + q + " (INPUT = " + q + "_in, OUTPUT = " + q +
         "_out, INTERNALLENGTH = VARIABLE, STORAGE = extended);";
  }
  return s;
}

}  // namespace vellumdock::testing
