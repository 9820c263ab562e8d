# The check of the ORVEL_UPDATE_PUBKEY build setting: empty, or the Base64 of a minisign
# public key file, in the form the updater's parser takes: a first line that begins with
# "untrusted comment:", then the Base64 of the 42-byte key ("Ed", the 8-byte key id, the
# 32-byte key). minisign writes the key id in the comment without leading zeros, so the
# whole value is not of one length (148 or 152 characters as a rule).
#   include() it and call orvel_check_update_pubkey(VALUE ERROR), or run it on a value:
#   cmake -DORVEL_UPDATE_PUBKEY=<value> -P public_key.cmake

# `text` decoded from Base64 into `out`, or `out` empty when it is not Base64 or decodes
# to more than text (CMake strings hold no NUL byte).
function(orvel_base64_text text out)
  set(${out} "" PARENT_SCOPE)
  string(LENGTH "${text}" length)
  math(EXPR partial "${length} % 4")
  if(length EQUAL 0 OR NOT partial EQUAL 0 OR NOT text MATCHES "^[A-Za-z0-9+/]+(=|==)?$")
    return()
  endif()
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(decoded "")
  set(bits 0)
  set(value 0)
  math(EXPR last "${length} - 1")
  foreach(at RANGE 0 ${last})
    string(SUBSTRING "${text}" ${at} 1 char)
    if(char STREQUAL "=")
      break()
    endif()
    string(FIND "${alphabet}" "${char}" digit)
    math(EXPR value "(${value} << 6) | ${digit}")
    math(EXPR bits "${bits} + 6")
    if(bits GREATER_EQUAL 8)
      math(EXPR bits "${bits} - 8")
      math(EXPR byte "(${value} >> ${bits}) & 255")
      math(EXPR value "${value} & ((1 << ${bits}) - 1)")
      if(NOT (byte EQUAL 9 OR byte EQUAL 10 OR byte EQUAL 13 OR (byte GREATER_EQUAL 32 AND byte LESS 127)))
        return()
      endif()
      string(ASCII ${byte} char)
      string(APPEND decoded "${char}")
    endif()
  endforeach()
  set(${out} "${decoded}" PARENT_SCOPE)
endfunction()

# `error` empty when `value` is a setting the updater takes, else why not.
function(orvel_check_update_pubkey value error)
  set(${error} "" PARENT_SCOPE)
  if(value STREQUAL "")
    return()
  endif()
  set(why "must be empty or the Base64 of a minisign public key file (base64 -w0 minisign.pub)")
  orvel_base64_text("${value}" file)
  string(FIND "${file}" "\n" first_end)
  if(first_end EQUAL -1)
    set(${error} "${why}" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${file}" 0 ${first_end} comment)
  math(EXPR key_start "${first_end} + 1")
  string(SUBSTRING "${file}" ${key_start} -1 rest)
  string(FIND "${rest}" "\n" key_end)
  string(SUBSTRING "${rest}" 0 ${key_end} key)
  string(REGEX REPLACE "\r$" "" key "${key}")
  string(LENGTH "${key}" key_length)
  # The Base64 of 42 bytes is 56 characters, and "Ed" followed by any byte begins "RW" and
  # one of Q, R, S, T.
  if(NOT comment MATCHES "^untrusted comment:" OR NOT key_length EQUAL 56 OR NOT key MATCHES "^RW[QRST][A-Za-z0-9+/]*$")
    set(${error} "${why}" PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  orvel_check_update_pubkey("${ORVEL_UPDATE_PUBKEY}" error)
  if(error)
    message(FATAL_ERROR "ORVEL_UPDATE_PUBKEY ${error}")
  endif()
endif()
