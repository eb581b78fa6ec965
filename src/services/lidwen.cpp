// FetchClientAddresses: the client fetcher. Every three hours it asks the central
// monitoring service for the clients' current public addresses, overwrites set
// "central-peers" with them through the distribution peers controller, whatever mode the
// appliance runs in, and records the outcome in the fetch log.
//
// CENTRAL, the service's base address, is the system's one setting: the host assigns the
// module attribute before it builds the fetcher. Its shipped value lies under ".invalid",
// a name that never resolves, so an unconfigured fetcher fails its first fetch and stops
// instead of asking some real host.
#include "fenx/fenx.hpp"
#include "fenx/logging.hpp"
#include "fenx/periodic.hpp"

namespace {

using namespace fenx;

constexpr Module kHome("services.lidwen");

constexpr double kPeriod = 10800;
constexpr double kTimeout = 10;

// Failures of the fetch itself go to the root logger, those of a pass to the module's.
py::object logger() { return kHome("logger"); }

py::object fetch_log() {
    py::object directory = kHome("Utils").attr("logpath");
    return directory + py::str("/fetch_central_firewall.log");
}

void init(py::object self) {
    self.attr("stop_flag") = kHome("threading").attr("Event")();
    py::object central = kHome("CENTRAL");
    self.attr("endpoint_url") = central + py::str("/api/monitoring/lastip");
    self.attr("controller") =
        kHome("DistributionPeersController")("mode"_a = "distribution", "farnoth"_a = py::none());
}

// Replaced whole, so that a reader never finds it half written.
py::object logging_update(py::object, py::object date, py::object response) {
    py::dict record;
    record["date"] = date;
    record["response"] = response;
    write_atomic(kHome, fetch_log(), json_indented(kHome, record));
    return py::none();
}

py::object get_lastip(py::object self) {
    try {
        py::object response = http::get(kHome, self.attr("endpoint_url"), py::none(), kTimeout);
        py::object data = response.attr("json")()[py::str("data")];
        py::object is_valid_ipv4 = kHome("Utils").attr("is_valid_ipv4");
        py::list addresses;
        for (py::handle client : data) {
            py::object address = client[py::str("last_ip")];
            if (truthy(is_valid_ipv4(address))) addresses.append(address);
        }
        return addresses;
    } catch (py::error_already_set& e) {
        if (!http::is_request_error(kHome, e)) throw;
        logs::root_error(kHome, py::str("Erro ao consultar a central: {}").format(describe(e)));
        return py::list();
    }
}

bool is_partial(py::handle result) {
    return PyDict_Check(result.ptr()) && eq(result.attr("get")("status"), py::str("partial"));
}

// One pass. False when the fetch gave no address: the thread ends there.
bool fetch_pass(py::object self) {
    try {
        py::object now = periodic::local_time(kHome);
        say(py::str("[Distribution Monitor] Iniciando consulta aos IP's dos clientes na central - {}")
                .format(now));
        py::object addresses = self.attr("get_lastip")();
        if (!truthy(addresses)) {
            self.attr("logging_update")(now, py::list());
            logs::root_error(kHome, py::str("Nao foi possivel obter a lista de IPs externos"));
            return false;
        }
        say("[Distribution Monitor] Iniciando atualização dos endereços no firewall");
        py::object result = self.attr("controller").attr("update_central_peers")(addresses);
        // Addresses that did not go in are the operator's to see: no "OK", no success line.
        if (is_partial(result)) {
            for (py::handle error : result.attr("get")("errors", py::tuple())) {
                logger().attr("error")(py::str("Falha ao atualizar central-peers: {}").format(error));
            }
            self.attr("logging_update")(now, "partial");
        } else {
            self.attr("logging_update")(now, "OK");
            say("[Distribution Monitor] Verificação finalizada com sucesso.\n");
        }
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        logger().attr("error")(periodic::loop_error(e));
    }
    return true;
}

py::object run(py::object self) {
    periodic::run(self, kPeriod, [&self] { return fetch_pass(self); });
    return py::none();
}

}  // namespace

PYBIND11_MODULE(lidwen, m) {
    publish(m, {{"DistributionPeersController", "fenx.controllers.distribution.dolvern"},
                {"Utils", "fenx.utils"},
                {"json"},
                {"logging"},
                {"threading"},
                {"datetime", "datetime"},
                {"requests"}});
    publish_file_modules(m);

    periodic::set_up_logging(m);
    m.attr("CENTRAL") = py::str("https://central.invalid");

    ClassBuilder(m, "FetchClientAddresses")
        .def("__init__", &init, "Makes the client fetcher with the distribution peers controller; starts nothing.")
        .def(
            "start_thread", [](py::object self) { return periodic::start(kHome, self); },
            "Starts the three-hourly fetcher thread.")
        .def("logging_update", &logging_update, py::arg("date"), py::arg("response"),
             "Writes the fetch log with the date and the response.")
        .def("get_lastip", &get_lastip,
             "Fetches the clients' current addresses from the central monitoring service.")
        .def("run", &run, "The fetcher thread's body: a fetch at once, then one every three hours until stopped.")
        .def("stop", &periodic::stop, "Asks the fetcher thread to stop.")
        .build();
}
