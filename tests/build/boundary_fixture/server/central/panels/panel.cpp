#include <implot.h>

#include "gui/widgets.hpp"
