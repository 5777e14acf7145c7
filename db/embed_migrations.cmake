# Writes a C++ source holding every migration folder's up.sql and down.sql, in the
# order of the folder names. Run as: cmake -DMIGRATIONS_DIR=... -DOUTPUT=... -P this
file(GLOB names RELATIVE "${MIGRATIONS_DIR}" "${MIGRATIONS_DIR}/*")
list(SORT names COMPARE STRING)
set(body "")
set(count 0)
foreach(name IN LISTS names)
  if(NOT IS_DIRECTORY "${MIGRATIONS_DIR}/${name}")
    continue()
  endif()
  foreach(part up down)
    if(NOT EXISTS "${MIGRATIONS_DIR}/${name}/${part}.sql")
      message(FATAL_ERROR "migration ${name} has no ${part}.sql")
    endif()
    file(READ "${MIGRATIONS_DIR}/${name}/${part}.sql" ${part}_sql)
    string(FIND "${${part}_sql}" ")tavo_sql\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "migration ${name}/${part}.sql holds the raw string delimiter")
    endif()
  endforeach()
  string(APPEND body "    {\"${name}\",\n     R\"tavo_sql(${up_sql})tavo_sql\",\n     R\"tavo_sql(${down_sql})tavo_sql\",\n     true},\n")
  math(EXPR count "${count} + 1")
endforeach()
set(content "// Generated from db/migrations at build time; do not edit.
#include \"db/migrations.hpp\"

namespace tavo::db {
namespace {
const SchemaMigration kMigrations[${count}] = {
${body}};
}  // namespace

std::span<const SchemaMigration> embedded_migrations() { return kMigrations; }

}  // namespace tavo::db
")
# Rewrite only when the text changed, so that unchanged SQL causes no rebuild.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
