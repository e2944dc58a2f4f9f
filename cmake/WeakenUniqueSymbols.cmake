# cmake -DLINKER=ld -DNM=nm -DOBJCOPY=objcopy -DOUTPUT=out.o -DOBJECTS="a.o;b.o" -P WeakenUniqueSymbols.cmake
#   Joins OBJECTS into the one relocatable object OUTPUT and makes every unique symbol in it weak,
#   as -fno-gnu-unique would have compiled it. A library holding a unique symbol is never unmapped
#   by dlclose; one linked from OUTPUT is, without compiling its sources once more.
foreach(var LINKER NM OBJCOPY OUTPUT OBJECTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "WeakenUniqueSymbols: ${var} is not given")
  endif()
endforeach()
set(joined ${OUTPUT}.joined.o)
execute_process(COMMAND ${LINKER} -r -o ${joined} ${OBJECTS} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "WeakenUniqueSymbols: ${LINKER} -r failed (${rc})")
endif()
execute_process(COMMAND ${NM} --defined-only ${joined} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "WeakenUniqueSymbols: ${NM} failed (${rc})")
endif()
# nm marks a unique symbol "u": "<value> u <name>".
string(REGEX MATCHALL "[^\n]* u [^\n]*" unique "${symbols}")
list(TRANSFORM unique REPLACE "^.* u " "")
list(JOIN unique "\n" names)
file(WRITE ${OUTPUT}.unique "${names}\n")
execute_process(COMMAND ${OBJCOPY} --weaken-symbols=${OUTPUT}.unique ${joined} ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "WeakenUniqueSymbols: ${OBJCOPY} failed (${rc})")
endif()
file(REMOVE ${joined})
