#include "presize/kernel_math.hpp"
