// The hint routes of /api: dismissing one hint and showing all again. The
// list lives in the settings, so a hint dismissed on one device stays
// dismissed on every other.
#include "fendrel/maintenance/hinweise.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/web/app.hpp"

namespace fendrel::api {

void hinweise_routen(Api& api) {
  api.post("/hinweise/aus", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    std::string kennung;
    if (auto it = w.find("id"); it != w.end() && it->is_string()) kennung = it->get<std::string>();
    return Response::json({{"hinweise_aus", hinweise::ausblenden(api.data_dir(), kennung)}});
  });
  api.post("/hinweise/zurueck", [&api](Request&) {
    api.eingerichtet();
    return Response::json({{"hinweise_aus", hinweise::zurueckholen(api.data_dir())}});
  });
}

}  // namespace fendrel::api
