# Makes the generated service clients refuse a reply they cannot use.
#
# The generator's recv_<method> skips a reply of a message type other than
# REPLY (both clients) or of another method name (plain client), and then
# goes on to read the *next* message as if it were the result. That leaves
# the caller with somebody else's answer and the connection out of step.
# Each such skip is followed here by a TProtocolException(INVALID_DATA),
# which the concurrent client already throws for a wrong method name.
file(READ "${FILE}" text)

set(throw_line "throw ::apache::thrift::protocol::TProtocolException(::apache::thrift::protocol::TProtocolException::INVALID_DATA);")

# if (mtype != T_REPLY) { skip; readMessageEnd; readEnd; }  (both clients)
string(REGEX REPLACE
  "(if \\(mtype != ::apache::thrift::protocol::T_REPLY\\) {\n[^}]*readEnd\\(\\);\n)( *)}"
  "\\1\\2  ${throw_line}\n\\2}"
  text "${text}")

# if (fname.compare("m") != 0) { skip; readMessageEnd; readEnd; }  (plain client;
# the concurrent client's block ends in its own throw and does not match)
string(REGEX REPLACE
  "(if \\(fname\\.compare\\(\"[A-Za-z_]+\"\\) != 0\\) {\n[^}]*readEnd\\(\\);\n)( *)}"
  "\\1\\2  ${throw_line}\n\\2}"
  text "${text}")

string(FIND "${text}" "${throw_line}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "patch_generated_clients: no client reply check found in ${FILE}")
endif()
file(WRITE "${FILE}" "${text}")
