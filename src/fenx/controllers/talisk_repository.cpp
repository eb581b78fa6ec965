// EdgeRepository: the edges file of a mode, read whole for every lookup and rewritten whole
// for every change, and the one-time id migration of each file in the process.
//
// Lookups go through `all()`, which never fails; the writers read strictly, so that a file
// they cannot read is reported and left as it was instead of being replaced by the result
// of one operation.
#include "talisk.hpp"

#include "fenx/edges.hpp"

namespace fenx::talisk {

py::object new_edge_id() {
    py::object hex = kHome("uuid").attr("uuid4")().attr("hex");
    return hex[py::slice(py::none(), py::int_(8), py::none())];
}

namespace {

void rewrite(py::object path, py::handle records) { write_atomic(kHome, path, edges::layout(kHome, records)); }

// The records without a usable id: "id" absent or false as a truth value.
py::list lacking_ids(py::handle records) {
    py::list selected;
    for (py::handle record : records) {
        if (!truthy(record.attr("get")("id"))) selected.append(record);
    }
    return selected;
}

// The records kept by a deletion: those whose value under `key` differs from `value`.
template <typename Key>
py::list kept(py::handle records, py::handle value, Key&& key) {
    py::list out;
    for (py::handle record : records) {
        if (key(record).not_equal(value)) out.append(record);
    }
    return out;
}

// The first record for which `match` holds, or None.
template <typename Match>
py::object first(py::handle self, Match&& match) {
    for (py::handle record : self.attr("all")()) {
        if (match(record)) return py::reinterpret_borrow<py::object>(record);
    }
    return py::none();
}

}  // namespace

void repository_init(py::object self, py::object mode) {
    self.attr("mode") = mode;
    py::object path = kHome("Utils").attr("get_edge_file_path")(mode);
    self.attr("path") = path;
    py::object migrated = self.attr("_migrated_paths");
    if (contains(migrated, path)) return;
    self.attr("migrate_ids")();
    migrated.attr("add")(path);
}

py::object migrate_ids(py::object self) {
    // A first look without the lock: most files need nothing, and a missing directory must
    // not stop the construction.
    if (py::len(lacking_ids(self.attr("all")())) == 0) return py::none();
    // A file that needs ids is changed under the firewall lock, as every store is.
    py::object path = self.attr("path");
    firewall_lock::with_lock([&] {
        py::object records = self.attr("all")();
        py::list selected = lacking_ids(records);
        if (py::len(selected) == 0) return;
        for (py::handle record : selected) record[py::str("id")] = new_edge_id();
        rewrite(path, records);
    });
    return py::none();
}

py::object all(py::object self) { return edges::read_logged(kHome, self.attr("path")); }

py::object find_by_id(py::object self, py::object edge_id) {
    return first(self, [&](py::handle record) { return eq(record.attr("get")("id"), edge_id); });
}

py::object find_by_name(py::object self, py::object name) {
    return first(self, [&](py::handle record) { return eq(record["name"], name); });
}

py::object find_all_by_name(py::object self, py::object name) {
    py::list found;
    for (py::handle record : self.attr("all")()) {
        if (eq(record["name"], name)) found.append(record);
    }
    return found;
}

py::object find_by_host(py::object self, py::object host) {
    return first(self, [&](py::handle record) { return eq(record["host"], host); });
}

py::object find_by_name_and_host(py::object self, py::object name, py::object host) {
    return first(self, [&](py::handle record) { return eq(record["name"], name) && eq(record["host"], host); });
}

py::object create(py::object self, py::object data) {
    data[py::str("port")] = builtin("int")(data[py::str("port")]);
    py::object path = self.attr("path");
    py::object records = edges::read_for_writing(kHome, path);
    records.attr("append")(data);
    rewrite(path, records);
    return py::none();
}

py::object delete_by_id(py::object self, py::object edge_id) {
    py::object path = self.attr("path");
    py::object records = edges::read_for_writing(kHome, path);
    rewrite(path, kept(records, edge_id, [](py::handle record) { return record.attr("get")("id"); }));
    return py::none();
}

py::object delete_by_name(py::object self, py::object name) {
    py::object path = self.attr("path");
    py::object records = edges::read_for_writing(kHome, path);
    rewrite(path, kept(records, name, [](py::handle record) { return py::object(record["name"]); }));
    return py::none();
}

}  // namespace fenx::talisk
