#pragma once

#include <string>

#include "data/record.hpp"
