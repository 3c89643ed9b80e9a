// The public header with nothing before it, compiled as C and as C++ for both Windows ABIs.
#include <plixglhelper.h>
