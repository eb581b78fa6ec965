// Everything a module of the house needs: the Python vocabulary, the class builder, the
// module's collaborators, files and stores, the firewall lock, the command runner, the rule
// and ipset vocabulary and the readings of a mode value.
#pragma once

#include "fenx/class_builder.hpp"
#include "fenx/files.hpp"
#include "fenx/firewall_lock.hpp"
#include "fenx/http.hpp"
#include "fenx/ipset.hpp"
#include "fenx/iptables.hpp"
#include "fenx/mode.hpp"
#include "fenx/module.hpp"
#include "fenx/process.hpp"
#include "fenx/python.hpp"
