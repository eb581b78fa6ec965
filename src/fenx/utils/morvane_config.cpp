// Utils: the path table's mapping of mode names to ipset list files, the reader of those
// files and the writer that records one address in a named set entry.
#include "morvane_parts.hpp"

namespace fenx::morvane {

namespace {

// A set entry of an ipset list file holding one member, keys in the file's order.
py::dict new_set_entry(py::handle name, py::handle member) {
    py::dict entry;
    entry["name"] = name;
    entry["type"] = "hash:net";
    entry["values"] = list_of(member);
    entry["ssh"] = py::list();
    return entry;
}

// The line of an ipset list file that is no JSON.
void report_unparsed(py::handle path, py::error_already_set& e) {
    say(py::str("[ERRO] Falha ao interpretar JSON em {}: {}").format(path, describe(e)));
}

}  // namespace

bool EntryMembers::is_named(py::handle entry) const {
    if (keys_ == Keys::kRequired) return eq(entry["name"], name_);
    // A file whose entries are not objects is not ours to rewrite; `in` on a text entry
    // would test for a substring instead of a key.
    if (!PyDict_Check(entry.ptr())) {
        raise(PyExc_TypeError, py::str("set entry of {} is not an object: {!r}").format(path_, entry));
    }
    return contains(entry, py::str("name")) && eq(entry["name"], name_);
}

bool EntryMembers::add(py::handle value) {
    if (entry_.is_none()) {
        // Entries before the first match never change, so one walk serves every member.
        for (py::handle entry : document_["list"]) {
            if (!is_named(entry)) continue;
            entry_ = py::reinterpret_borrow<py::object>(entry);
            break;
        }
    }
    // What the entry's set takes; a new entry's set is of type hash:net.
    py::object type = entry_.is_none() ? py::object(py::str("hash:net")) : entry_.attr("get")("type");
    py::object member = ipset::kept_member(value, ipset::members_of(type));
    if (member.is_none()) return false;
    if (entry_.is_none()) {
        entry_ = new_set_entry(name_, member);
        document_["list"].attr("append")(entry_);
    }
    if (values_.is_none()) {
        if (keys_ == Keys::kOptional && !contains(entry_, py::str("values"))) entry_["values"] = py::list();
        values_ = entry_["values"];
        // A list is indexed once; any other value is asked each time, as `in` would be.
        indexed_ = PyList_CheckExact(values_.ptr());
        if (indexed_) {
            for (py::handle held : values_) known_.add(held);
        }
    }
    if (indexed_ ? known_.has(member) : contains(values_, member)) return true;
    values_.attr("append")(member);
    if (indexed_) known_.add(member);
    return true;
}

py::object get_config_path(py::object mode) {
    py::object u = utils();
    const std::pair<const char*, const char*> table[] = {
        {"origin", "ipsetlist"},
        {"edge", "ipset_list_edges"},
        {"distribution", "ipsetdistribution"},
        {"vod", "vodjson"},
    };
    for (const auto& [name, attribute] : table) {
        if (eq(mode, py::str(name))) return u.attr(attribute);
    }
    return u.attr("ipsetlist");
}

py::object load_config(py::object mode) {
    py::object path = utils().attr("get_config_path")(mode);
    // A dangling link, a loop or a directory is no missing file: reading it raises.
    if (!lexists(home, path)) {
        say(py::str("[WARN] Arquivo de configuração não encontrado: {}").format(path));
        return empty_list_file();
    }
    py::object data;
    try {
        data = read_json(home, path);
    } catch (py::error_already_set& e) {
        if (!is_json_error(e)) throw;
        report_unparsed(path, e);
        return empty_list_file();
    }
    if (!PyDict_Check(data.ptr()) || !contains(data, py::str("list"))) {
        say(py::str("[WARN] Estrutura inválida em {}, retornando padrão vazio").format(path));
        return empty_list_file();
    }
    return data;
}

py::object add_ip_to_ipset_json(py::object set_name, py::object ip, py::object mode) {
    py::object path = utils().attr("get_config_path")(mode);
    py::object text = py::str("");
    try {
        text = read_text(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    py::object data = empty_list_file();
    if (py::len(text) > 0) {
        try {
            data = home("json").attr("loads")(text);
        } catch (py::error_already_set& e) {
            // Starting from an empty list here would overwrite every entry of the file.
            if (!is_json_error(e)) throw;
            report_unparsed(path, e);
            return py::none();
        }
    }
    // A value the set refuses leaves the file as it was.
    if (!EntryMembers(data, set_name, EntryMembers::Keys::kOptional, path).add(ip)) return py::none();
    write_atomic(home, path, json_indented(home, data));
    return py::none();
}

}  // namespace fenx::morvane
