/*
 * Turns a schema event into JSON and emits it through the app handle.
 */
#include "db/schema/events.hpp"

namespace vellumdock::db::schema {

void emit(const app::AppHandlePtr& app, SchemaEvent event) {
  if (!app) return;
  app->emit(schema_event_name, codec::to_json(event));
}

}  // namespace vellumdock::db::schema
