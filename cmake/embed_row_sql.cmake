# Builds the C++ header of the row's procedure from db/row/*.sql: the texts themselves, and
# what the program must agree on with them, read off the procedure: its inputs and outputs
# (names, types, widths of VARCHARs) and its FLAG_ constants. PSQL has no includes, so the C++
# side is made from the SQL side, never the other way round.
#   cmake -DSQL_DIR=<db/row> -DOUT=<header> -P embed_row_sql.cmake

function(read_sql name var)
  file(READ "${SQL_DIR}/${name}" text)
  # Comment lines of the file's head are for its readers; the server needs none of them.
  string(REGEX REPLACE "(^|\n)--[^\n]*" "\\1" text "${text}")
  string(REGEX REPLACE "^\n+" "" text "${text}")
  if(text MATCHES "\\)lomaxit\"")
    message(FATAL_ERROR "${name} holds the raw string's delimiter")
  endif()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# "NAME TYPE, NAME TYPE, ..." (no commas inside a type) -> C++ initialisers.
function(parameters list var)
  string(REGEX REPLACE "[\r\n\t ]+" " " list "${list}")
  string(REPLACE "," ";" items "${list}")
  set(out "")
  foreach(item IN LISTS items)
    string(STRIP "${item}" item)
    if(item STREQUAL "")
      continue()
    endif()
    if(NOT item MATCHES "^([A-Z_][A-Z0-9_]*) (.+)$")
      message(FATAL_ERROR "cannot read the parameter '${item}'")
    endif()
    set(pname "${CMAKE_MATCH_1}")
    set(ptype "${CMAKE_MATCH_2}")
    set(width 0)
    if(ptype MATCHES "^VARCHAR\\(([0-9]+)\\)$")
      set(width "${CMAKE_MATCH_1}")
    endif()
    string(REPLACE "\"" "\\\"" ctype "${ptype}")
    string(APPEND out "    {\"${pname}\", \"${ctype}\", ${width}},\n")
  endforeach()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

read_sql(row_procedure.sql procedure)
read_sql(department_read_only.sql department_read_only)
read_sql(department_none.sql department_none)
read_sql(access_level_none.sql access_level_none)

set(head "CREATE PROCEDURE LOMAXIT_ROW (")
string(FIND "${procedure}" "${head}" at)
string(FIND "${procedure}" ")\nRETURNS (" returns_at)
string(FIND "${procedure}" ")\nAS\n" as_at)
if(at LESS 0 OR returns_at LESS 0 OR as_at LESS 0)
  message(FATAL_ERROR "row_procedure.sql: expected 'CREATE PROCEDURE LOMAXIT_ROW (', "
                      "') RETURNS (' and ') AS' each at the start of a line")
endif()
string(LENGTH "${head}" head_length)
math(EXPR inputs_at "${at} + ${head_length}")
math(EXPR inputs_length "${returns_at} - ${inputs_at}")
string(SUBSTRING "${procedure}" ${inputs_at} ${inputs_length} inputs)
math(EXPR outputs_at "${returns_at} + 11")
math(EXPR outputs_length "${as_at} - ${outputs_at}")
string(SUBSTRING "${procedure}" ${outputs_at} ${outputs_length} outputs)
parameters("${inputs}" input_rows)
parameters("${outputs}" output_rows)

# The user columns, as the procedure's insert names them: the statement path writes and reads
# the same list.
string(REGEX MATCH "INSERT INTO USERS \\(([^)]*)\\)" insert "${procedure}")
if(NOT insert)
  message(FATAL_ERROR "row_procedure.sql: no 'INSERT INTO USERS (...)'")
endif()
string(REGEX REPLACE "[\r\n\t ]+" "" columns "${CMAKE_MATCH_1}")
string(REPLACE "," ";" columns "${columns}")
set(column_rows "")
foreach(column IN LISTS columns)
  string(REPLACE "\"" "\\\"" column "${column}")
  string(APPEND column_rows "    \"${column}\",\n")
endforeach()

string(REGEX MATCHALL "DECLARE FLAG_[A-Z_]+ INTEGER = [0-9]+" flags "${procedure}")
set(flag_rows "")
foreach(flag IN LISTS flags)
  string(REGEX REPLACE "DECLARE FLAG_([A-Z_]+) INTEGER = ([0-9]+)" "\\1;\\2" parts "${flag}")
  list(GET parts 0 fname)
  list(GET parts 1 fvalue)
  string(APPEND flag_rows "    {\"${fname}\", ${fvalue}},\n")
endforeach()

# How many identifiers a new department tries, which the statement path tries too.
if(NOT procedure MATCHES "DECLARE DEPARTMENT_TRIES INTEGER = ([0-9]+);")
  message(FATAL_ERROR "row_procedure.sql: no 'DECLARE DEPARTMENT_TRIES INTEGER = n;'")
endif()
set(department_tries "${CMAKE_MATCH_1}")

set(header "// Made from db/row/*.sql by cmake/embed_row_sql.cmake at build time: do not edit.
#pragma once

#include <cstddef>

namespace lomaxit::db::row_sql {

struct Parameter {
  const char* name;
  const char* type;
  size_t width;  // n of VARCHAR(n), else 0
};
struct Flag {
  const char* name;
  int value;
};

inline constexpr const char kProcedure[] = R\"lomaxit(${procedure})lomaxit\";
inline constexpr const char kDepartmentReadOnly[] = R\"lomaxit(${department_read_only})lomaxit\";
inline constexpr const char kDepartmentNone[] = R\"lomaxit(${department_none})lomaxit\";
inline constexpr const char kAccessLevelNone[] = R\"lomaxit(${access_level_none})lomaxit\";

inline constexpr Parameter kInputs[] = {
${input_rows}};
inline constexpr Parameter kOutputs[] = {
${output_rows}};
inline constexpr Flag kFlags[] = {
${flag_rows}};
inline constexpr int kDepartmentTries = ${department_tries};
// USERS' columns in the order of the procedure's insert, USER_ID first; delimited names quoted.
inline constexpr const char* kUserColumns[] = {
${column_rows}};

}  // namespace lomaxit::db::row_sql
")

# Rewritten only when it changes, so that an unchanged procedure rebuilds nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL header)
  file(WRITE "${OUT}" "${header}")
endif()
