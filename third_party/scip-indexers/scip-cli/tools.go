//go:build tools

// Package tools pins the scip CLI: setup.sh builds github.com/scip-code/scip/cmd/scip against the
// requirements and checksums of this module.
package tools

import _ "github.com/scip-code/scip/cmd/scip"
