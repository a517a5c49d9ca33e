/* A shared library that exports none of the calls a program expects: put
   under the name of a library that a program loads when it needs it, it
   shows how the program fares with a wrong or broken copy of that library. */
int zintra_library_without_calls = 1;
