# The README's C usage example must be the file the test suite compiles.
file(READ ${README} readme)
file(READ ${EXAMPLE} example)
string(FIND "${readme}" "```c\n${example}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README's C example differs from ${EXAMPLE}; copy the file into the ```c block")
endif()
