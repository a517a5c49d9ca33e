// The toolkit's application-creation hook: one MyApp on the heap.
#include "loader/app.h"

wxIMPLEMENT_APP(MyApp);
