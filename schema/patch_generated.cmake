# Two corrections of the generated code, each checked to have applied.
#
# 1. Enums get a fixed underlying type. The wire carries any i32 for an enum
# field and the processors keep the number as it came (an unknown event
# type is stored as sent); without a fixed type, a value outside the
# enumerators is undefined behaviour in C++.
#
# 2. The service clients refuse a reply they cannot use.
# The generator's recv_<method> skips a reply of a message type other than
# REPLY (both clients) or of another method name (plain client), and then
# goes on to read the *next* message as if it were the result. That leaves
# the caller with somebody else's answer and the connection out of step.
# Each such skip is followed here by a TProtocolException(INVALID_DATA),
# which the concurrent client already throws for a wrong method name.
#
# Every recv_ function must get its throws: the step fails when the
# generator's text no longer matches, rather than leave a client unpatched.
# Called with GEN_DIR, IDL_NAME and SERVICES (comma-separated service names).
string(REPLACE "," ";" services "${SERVICES}")

set(types_file ${GEN_DIR}/${IDL_NAME}_types.h)
file(READ "${types_file}" text)
string(REGEX MATCHALL "\n *enum type {" enums "${text}")
list(LENGTH enums enum_count)
if(enum_count EQUAL 0)
  message(FATAL_ERROR "patch_generated: no enum found in ${types_file}")
endif()
string(REGEX REPLACE "(\n *)enum type {" "\\1enum type : int32_t {" text "${text}")
file(WRITE "${types_file}" "${text}")
set(throw_line "throw ::apache::thrift::protocol::TProtocolException(::apache::thrift::protocol::TProtocolException::INVALID_DATA);")

foreach(service ${services})
  set(file ${GEN_DIR}/${service}.cpp)
  file(READ "${file}" text)

  string(REGEX MATCHALL "${service}Client::recv_[A-Za-z_]+\\(" plain_recv "${text}")
  string(REGEX MATCHALL "${service}ConcurrentClient::recv_[A-Za-z_]+\\(" concurrent_recv "${text}")
  list(LENGTH plain_recv plain_count)
  list(LENGTH concurrent_recv concurrent_count)
  # A type check in every recv_ of both clients, a name check in the plain one.
  math(EXPR expected "2 * ${plain_count} + ${concurrent_count}")

  set(type_check "(if \\(mtype != ::apache::thrift::protocol::T_REPLY\\) {\n[^}]*readEnd\\(\\);\n)( *)}")
  # The concurrent client's name check ends in its own throw and does not match.
  set(name_check "(if \\(fname\\.compare\\(\"[A-Za-z_]+\"\\) != 0\\) {\n[^}]*readEnd\\(\\);\n)( *)}")
  # Counted by a word of the throw: the matched C++ holds semicolons, which
  # CMake would take for list separators.
  string(REGEX MATCHALL "INVALID_DATA" before "${text}")
  string(REGEX REPLACE "${type_check}" "\\1\\2  ${throw_line}\n\\2}" text "${text}")
  string(REGEX REPLACE "${name_check}" "\\1\\2  ${throw_line}\n\\2}" text "${text}")
  string(REGEX MATCHALL "INVALID_DATA" after "${text}")
  list(LENGTH before before_count)
  list(LENGTH after after_count)
  math(EXPR inserted "${after_count} - ${before_count}")
  if(NOT inserted EQUAL expected)
    message(FATAL_ERROR "patch_generated: ${inserted} reply checks patched in ${file}, "
                        "${expected} expected (${plain_count} + ${concurrent_count} recv_ functions)")
  endif()
  file(WRITE "${file}" "${text}")
endforeach()
