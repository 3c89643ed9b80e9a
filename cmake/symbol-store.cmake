# Lays out a binary and its PDB in the symbol-store layout that plixdump --symbols reads:
#   STORE/name.dll/<TimeDateStamp, 8 upper-case digits><SizeOfImage in hexadecimal>/name.dll
#   STORE/name.pdb/<GUID, 32 upper-case digits><age in hexadecimal>/name.pdb
# Script mode: cmake -DREADOBJ=... -DBINARY=... -DPDB=... -DSTORE=... -P symbol-store.cmake
execute_process(COMMAND ${READOBJ} --file-headers --coff-debug-directory ${BINARY}
                OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "TimeDateStamp: [^(]*\\(0x([0-9A-Fa-f]+)\\)" _ "${headers}")
set(stamp ${CMAKE_MATCH_1})
string(REGEX MATCH "SizeOfImage: ([0-9]+)" _ "${headers}")
math(EXPR size "${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX MATCH "PDBGUID: \\(([0-9A-F ]+)\\)" _ "${headers}")
string(REPLACE " " ";" guid "${CMAKE_MATCH_1}")
string(REGEX MATCH "PDBAge: ([0-9]+)" _ "${headers}")
math(EXPR age "${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
if(NOT stamp OR NOT size OR NOT guid)
  message(FATAL_ERROR "${BINARY}: no TimeDateStamp, SizeOfImage or PDB GUID in its headers")
endif()

# The GUID's first three fields are little-endian numbers; the last eight bytes are in order.
set(debugId "")
foreach(index 3 2 1 0 5 4 7 6 8 9 10 11 12 13 14 15)
  list(GET guid ${index} byte)
  string(APPEND debugId ${byte})
endforeach()
string(LENGTH "${stamp}" digits)
while(digits LESS 8)
  string(PREPEND stamp 0)
  math(EXPR digits "${digits} + 1")
endwhile()
string(TOUPPER "${stamp}" stamp)
string(SUBSTRING "${size}" 2 -1 size)
string(TOLOWER "${size}" size)
string(SUBSTRING "${age}" 2 -1 age)
string(TOUPPER "${debugId}${age}" debugId)

get_filename_component(binaryName ${BINARY} NAME)
get_filename_component(pdbName ${PDB} NAME)
file(REMOVE_RECURSE ${STORE}/${binaryName} ${STORE}/${pdbName})
file(COPY ${BINARY} DESTINATION ${STORE}/${binaryName}/${stamp}${size})
file(COPY ${PDB} DESTINATION ${STORE}/${pdbName}/${debugId})
