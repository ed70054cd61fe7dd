"""Reference assistance server for Vantral development and integration tests."""
