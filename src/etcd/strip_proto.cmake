# Copies one etcd API definition with the Go-only parts taken out: the
# gogoproto import and options and the HTTP gateway annotations mean nothing
# to the C++ generator, and their own definitions are not installed here.
# Usage: cmake -DIN=<file> -DOUT=<file> -P strip_proto.cmake
file(READ "${IN}" text)
string(REGEX REPLACE "import \"gogoproto/gogo.proto\";" "" text "${text}")
string(REGEX REPLACE "import \"google/api/annotations.proto\";" "" text "${text}")
string(REGEX REPLACE "option \\(gogoproto\\.[a-z_]+\\) = [a-z]+;" "" text "${text}")
string(REGEX REPLACE " *\\[\\(gogoproto\\.[^]]*\\]" "" text "${text}")
# One level of nested blocks (additional_bindings) sits inside some of them.
string(REGEX REPLACE "option \\(google\\.api\\.http\\) = {([^{}]|{[^{}]*})*};" "" text "${text}")
if(text MATCHES "gogoproto|google\\.api")
  message(FATAL_ERROR "strip_proto: ${IN} still names gogoproto or google.api")
endif()
file(WRITE "${OUT}" "${text}")
