// Everything a module of the house needs: the Python vocabulary, the class builder, files,
// rule argument vectors.
#pragma once

#include "fenx/class_builder.hpp"
#include "fenx/files.hpp"
#include "fenx/python.hpp"
#include "fenx/rules.hpp"
