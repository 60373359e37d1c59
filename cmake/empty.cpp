// Placeholder translation unit for a component without modules yet.
