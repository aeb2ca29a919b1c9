"""Channel-order helpers for device images."""
