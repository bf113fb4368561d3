"use strict";
// HistoryRead. Records keep no history yet: every read is answered
// BadHistoryOperationUnsupported. When history rings exist, `attach` binds a
// field whose schema gives it history to its ring, marks the variable
// Historizing and gives it HistoryRead access; the rest stays as it is.
const { StatusCodes, HistoryReadResult } = require("node-opcua");

function unsupported() {
  return new HistoryReadResult({ statusCode: StatusCodes.BadHistoryOperationUnsupported });
}

// Called for every field variable made; `field` is the catalog's field.
function attach(variable /*, field, record */) {
  variable.historyRead = async () => unsupported();
}

module.exports = { attach };
