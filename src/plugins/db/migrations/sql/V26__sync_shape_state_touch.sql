-- The generic updated_at trigger turns both the old and the new row into
-- jsonb to compare them, which for sync_shape_state means rebuilding the
-- shape membership (about 1 MB for 10,000 tagged rows) twice on every
-- cursor save. The bookkeeping columns are compared directly instead, the
-- membership last and only when everything else is equal. The trigger keeps
-- its name, so client_ensure_updated_at_triggers leaves it alone.
CREATE FUNCTION sync_shape_state_touch_updated_at() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    IF (coalesce(current_setting('electric.syncing', true), '') = 'true') OR (coalesce(current_setting('electric.bypass_triggers', true), '') = 'true') THEN
        RETURN NEW;
    END IF;
    IF (OLD.user_id, OLD.shape_key, OLD.shape_version, OLD.endpoint, OLD.handle, OLD."offset", OLD.cursor,
        OLD.status, OLD.last_synced_at, OLD.last_error)
       IS DISTINCT FROM
       (NEW.user_id, NEW.shape_key, NEW.shape_version, NEW.endpoint, NEW.handle, NEW."offset", NEW.cursor,
        NEW.status, NEW.last_synced_at, NEW.last_error)
       OR OLD.membership IS DISTINCT FROM NEW.membership THEN
        NEW.updated_at := now();
    END IF;
    RETURN NEW;
END
$fn$;

DROP TRIGGER IF EXISTS a_client_touch_updated_at ON sync_shape_state;
CREATE TRIGGER a_client_touch_updated_at BEFORE UPDATE ON sync_shape_state
    FOR EACH ROW EXECUTE FUNCTION sync_shape_state_touch_updated_at();
